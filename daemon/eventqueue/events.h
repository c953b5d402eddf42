#pragma once
// The messages between the daemon's modules: the Event record, the names it
// is addressed with (module names, senders, event types) and typed access to
// its payloads. Modules post and compare these names only through the
// constants below, so a misspelt name fails to compile instead of an event
// silently reaching nobody.
#include <any>
#include <string>
#include <vector>

namespace qel::eventqueue {

struct Event {
  std::string From;
  std::vector<std::string> Via;
  std::string To;
  std::string Type;
  std::string Desc;
  std::any Data;
  std::any Extra;

  // "[From -> To] v:[a b], t:[Type], i:[Desc]"
  std::string String() const;
};

// The payload in Data (or Extra) when it holds a T, else nullptr. A payload
// of another type reads as missing, never as a wrong value.
template <class T>
const T* EventData(const Event& ev) {
  return std::any_cast<T>(&ev.Data);
}
template <class T>
const T* EventExtra(const Event& ev) {
  return std::any_cast<T>(&ev.Extra);
}

// Addresses other than a module name (To).
inline constexpr const char* TO_ALL = "all";
// Everybody but From and the names in Via.
inline constexpr const char* TO_OTHERS = "others";
// The subscribers named like From.
inline constexpr const char* TO_ME = "me";

// Module names: the subscriber names, which are also the From of a module's
// own events and its logger's module.
inline constexpr const char* MODULE_HOSTNET = "hostnet";
inline constexpr const char* MODULE_NETCONF = "netconf";
inline constexpr const char* MODULE_REPORTER = "reporter";
inline constexpr const char* MODULE_RECONCILER = "reconciler";
inline constexpr const char* MODULE_FLOWCTL = "flowctl";
inline constexpr const char* MODULE_TCM = "tcm";
inline constexpr const char* MODULE_PROBER = "prober";
inline constexpr const char* MODULE_METRICS = "metrics";

// Other senders (From) and names.
inline constexpr const char* FROM_MAIN = "main";                    // daemon entry
inline constexpr const char* FROM_API_AUTO_UPDATE = "apiAutoUpdate";  // netconf's auto-update operation
inline constexpr const char* TREE_DESIRE = "desireTree";
inline constexpr const char* TREE_REAL = "realTree";
inline constexpr const char* TREE_DISABLED = "disabledTree";
inline constexpr const char* QUEUE_NAME = "queue";  // the daemon's queue (its logger's module)

// Event types, with their payloads. Data and Extra are absent unless named.

// To all, From main; Data: std::shared_ptr<appctx::AppContext>.
inline constexpr const char* EVENT_START = "start";
// To me; Data: std::function<void()>, run by the dispatcher itself.
inline constexpr const char* EVENT_RUN_IN_QUEUE = "run_in_queue";

// From a state tree, To others, Via the changer; Desc: node name; Data:
// statetree::NodePtr; Extra of node_attr_changed: statetree::NodeAttrsMask.
inline constexpr const char* EVENT_NODE_ADDED = "node_added";
inline constexpr const char* EVENT_NODE_REMOVED = "node_removed";
inline constexpr const char* EVENT_NODE_ATTR_CHANGED = "node_attr_changed";

// Reconciler. refresh_real_tree: Data optionally bool (true: refresh without
// node events). reconcile_add_node, reconcile_remove_node: Data
// statetree::NodePtr. reconcile_change_attrs: Data statetree::NodePtr, Extra
// statetree::NodeAttrsMask.
inline constexpr const char* EVENT_REFRESH_REAL_TREE = "refresh_real_tree";
inline constexpr const char* EVENT_START_RECONCILE = "start_reconcile";
inline constexpr const char* EVENT_RECONCILE = "reconcile";
inline constexpr const char* EVENT_RECONCILE_ADD_NODE = "reconcile_add_node";
inline constexpr const char* EVENT_RECONCILE_REMOVE_NODE = "reconcile_remove_node";
inline constexpr const char* EVENT_RECONCILE_CHANGE_ATTRS = "reconcile_change_attrs";
inline constexpr const char* EVENT_RECONCILE_END = "reconcile_end";
inline constexpr const char* EVENT_GOOD_CONFIG = "good_config";
inline constexpr const char* EVENT_ROLLBACK_CONFIG = "rollback_config";
inline constexpr const char* EVENT_RECONCILE_ENABLE = "reconcile_enable";
inline constexpr const char* EVENT_RECONCILE_DISABLE = "reconcile_disable";
// From hostnet, To reconciler: a managed device was changed by someone other
// than the daemon and now differs from the desired tree (or came or went);
// Data: its name (std::string). Answered by a pass soon.
inline constexpr const char* EVENT_REAL_TREE_DRIFT = "real_tree_drift";

// Line configuration. update_netconf: Data netconf::LineConfigs;
// update_netconf_sync: Data netconf::UpdateConfig; both: Extra an Error or
// netconf::UpdateExtra.
inline constexpr const char* EVENT_UPDATE_NETCONF = "update_netconf";
inline constexpr const char* EVENT_UPDATE_NETCONF_SYNC = "update_netconf_sync";

// Host network. change_ether_name: Data hostnet::RenameRequest, Extra
// std::shared_ptr<hostnet::RenameTicket>. sys_link_*: Data netlink::LinkUpdate.
// ppp_redial: Data the device name (std::string).
inline constexpr const char* EVENT_CHANGE_ETHER_NAME = "change_ether_name";
inline constexpr const char* EVENT_SYS_LINK_NEW = "sys_link_new";
inline constexpr const char* EVENT_SYS_LINK_DEL = "sys_link_del";
inline constexpr const char* EVENT_SYS_LINK_CHANGE = "sys_link_change";
// To me, from the link monitor: addresses or default routes of links changed
// (the module keeps which); no payload.
inline constexpr const char* EVENT_SYS_IP_CHANGE = "sys_ip_change";
inline constexpr const char* EVENT_CHECK_RECONNECT = "check_reconnect";
inline constexpr const char* EVENT_PPP_REDIAL = "ppp_redial";
inline constexpr const char* EVENT_PPP_IP_UP = "ppp_ip_up";
inline constexpr const char* EVENT_PPP_IP_DOWN = "ppp_ip_down";

// Flow control. enable/disable_flow_balance: Data the feature names;
// set_flow_balance_mode: Data the balance mode.
inline constexpr const char* EVENT_CHECK_FLOW_CONTROL = "check_flow_control";
inline constexpr const char* EVENT_ENABLE_FLOW_BALANCE = "enable_flow_balance";
inline constexpr const char* EVENT_DISABLE_FLOW_BALANCE = "disable_flow_balance";
inline constexpr const char* EVENT_SET_FLOW_BALANCE_MODE = "set_flow_balance_mode";

// Reporter. get_status: Data the reply channel; report_finished: Data bool
// success; connect_check_finished: Data one connectivity-check result.
inline constexpr const char* EVENT_START_REPORT = "start_report";
inline constexpr const char* EVENT_CHECK_ALL_CONNECTIVITY = "check_all_connectivity";
inline constexpr const char* EVENT_REPORT_ENABLE = "report_enable";
inline constexpr const char* EVENT_REPORT_DISABLE = "report_disable";
inline constexpr const char* EVENT_GET_STATUS = "get_status";
inline constexpr const char* EVENT_REPORT_FINISHED = "report_finished";
inline constexpr const char* EVENT_CONNECT_CHECK_FINISHED = "connect_check_finished";
// check_line_now: To reporter; Data std::string, the device of a line whose
// traffic suggests it carries nothing (one urgent check of it).
inline constexpr const char* EVENT_CHECK_LINE_NOW = "check_line_now";

// Prober. line_probe_state: From prober, To others, posted from the
// prober's thread when a line's verdict for one IP version changes (up,
// degraded, down, unknown; up and degraded after a down only once the hold
// time passed) and when its probes are dropped or started afresh (unknown);
// a wake-up only, never dropped; Data prober::LineProbeState.
// get_line_quality: To prober; Data
// prober::QualityCallback, called on the dispatch thread with every line's
// quality.
inline constexpr const char* EVENT_LINE_PROBE_STATE = "line_probe_state";
inline constexpr const char* EVENT_GET_LINE_QUALITY = "get_line_quality";
// get_line_verdicts: To prober; Data prober::VerdictCallback, called on the
// dispatch thread with every line's current verdict (empty when the prober
// is off): the one source of the probe states, read at decision time.
// probe_distrust: To prober; Data prober::ProbeDistrust, a passing check of
// a line the probes hold down.
inline constexpr const char* EVENT_GET_LINE_VERDICTS = "get_line_verdicts";
inline constexpr const char* EVENT_PROBE_DISTRUST = "probe_distrust";

// Metrics. get_metrics: To metrics; Data std::shared_ptr<metrics::MetricsRequest> (the link
// statistics read by the asker and the channel the text goes back by).
inline constexpr const char* EVENT_GET_METRICS = "get_metrics";

}  // namespace qel::eventqueue
