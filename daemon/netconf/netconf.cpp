/*
 * Keeps the list of line configs in force and feeds it from the start file, the platform download,
 * the local API and the last good copy. These sources do not apply a list themselves: they go
 * through PostUpdate, which numbers the list and queues an event, and OnUpdateConfig later applies
 * the newest one and holds an older one as a fallback. Applying means validating, running the
 * modifier hook, publishing the snapshot, updating the desired tree and saving to disk. The start
 * event has to come first, because it sets the context and platform data that the API handlers and
 * the download thread read.
 */
#include "netconf/netconf.h"

#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/apiservice.h"
#include "hooks/hook.h"
#include "netconf/desired.h"
#include "util/cmd.h"
#include "util/crypto.h"
#include "util/http.h"
#include "util/io.h"
#include "util/json.h"

namespace qel::netconf {

using eventqueue::Event;
using nlohmann::ordered_json;

namespace {

const log::Logger pkgLogger{eventqueue::MODULE_NETCONF};

Result<LineConfigs> DecodeQuietly(std::string_view text) {
  auto v = util::ParseJsonQuietly(text);
  if (!v) return std::unexpected(v.error());
  return LineConfigsFromJson(*v);
}

// Only booleans differ from the library's type_name(), which says "boolean"; objects, arrays and
// null fall through to it.
const char* KindOf(const ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

// Only key is lowered, so want must already be lowercase. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
bool KeyIs(std::string key, std::string_view want) {
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key == want;
}

// Unknown keys are skipped and a null value leaves the default. Keys match in any case, so with
// both "Code" and "code" present the later one wins. A fraction such as 1.5 is refused for code,
// since only integers pass.
Result<ConfigErrorResponse> DecodeErrorResponse(const ordered_json& v) {
  ConfigErrorResponse out;
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) continue;
    if (KeyIs(key, "code")) {
      if (!value.is_number_integer()) return Fail(fmt::format("json: cannot unmarshal {} into code", KindOf(value)));
      out.Code = value.get<int>();
    } else if (KeyIs(key, "msg")) {
      if (!value.is_string()) return Fail(fmt::format("json: cannot unmarshal {} into msg", KindOf(value)));
      out.Msg = value.get<std::string>();
    }
  }
  return out;
}


// An empty list has no file: the line file goes, and the last good copy
// with it, or a restart would start from that copy and bring back the lines
// the list removed.
Result<> RemoveLineConfigFiles() {
  for (const char* path : {PLATFORM_CONFIG_FILE, LAST_GOOD_CONFIG_FILE}) {
    std::error_code ec;
    // A file that is already gone is not an error here: remove then returns false and leaves ec
    // clear. The line file goes first, and a failure there returns before the last good copy is
    // touched.
    std::filesystem::remove(path, ec);
    if (ec) return Fail(fmt::format("remove {}: {}", path, ec.message()));
  }
  return {};
}

}  // namespace

Result<std::string> LoadPlatformTokenKey(const std::string& path) {
  auto text = util::ReadFile(path);
  if (!text) return Fail("can not read platform token key: " + text.error().text);
  auto key = util::HexDecode(util::TrimSpace(*text));
  if (!key) return Fail("bad platform token key: " + key.error().text);
  // The length is checked after decoding, so the file has to hold 32 hex digits; whitespace around
  // them is trimmed first.
  if (key->size() != 16) return Fail(fmt::format("bad platform token key: {} bytes, want 16", key->size()));
  return key;
}

// A value that starts with "Bearer" is returned unchanged and the key file is not read. Anything
// else is taken as base64 of an encrypted token, and bad base64 fails before the key file is
// opened.
Result<std::string> DecodePlatformToken(const std::string& auth, const std::string& keyPath) {
  if (auth.size() > 5 && auth.starts_with("Bearer")) return auth;
  auto raw = util::Base64Decode(auth);
  if (!raw) return std::unexpected(raw.error());
  auto key = LoadPlatformTokenKey(keyPath);
  if (!key) return std::unexpected(key.error());
  return util::DecryptToken(*key, *raw);
}

// The JSON type of the body decides the outcome: null is an empty list, an array is the list, an
// object is an error report, and other types are refused. A body of {"code":7,"msg":"no"} gives
// "download config error: 7: no".
Result<LineConfigs> ParsePlatformConfig(std::string_view body, const std::string& machineId) {
  auto value = util::ParseJsonQuietly(body);
  if (!value) {
    return Fail(fmt::format("parse config failed: {}, response text: ({} bytes, not shown)", value.error().text,
                            body.size()));
  }
  // This is a success, not an error: the empty list goes on to be applied like any other and so
  // takes the place of the lines in force.
  if (value->is_null()) {
    pkgLogger.Infof("Platform doesn't have config for machine: {}", machineId);
    return LineConfigs{};
  }
  if (value->is_array()) {
    auto lines = LineConfigsFromJson(*value);
    if (!lines) return Fail("parse config failed: " + lines.error().text);
    return TidyLineConfigs(*lines);
  }
  // An object fails whatever its code is, so even code 0 does not count as a list.
  if (value->is_object()) {
    auto e = DecodeErrorResponse(*value);
    if (!e) return Fail("parse config failed: " + e.error().text);
    return Fail(fmt::format("download config error: {}: {}", e->Code, e->Msg));
  }
  return Fail(fmt::format("parse platform config error: unknown config format: {}", KindOf(*value)));
}

// The list starts empty rather than null, so a snapshot can be dereferenced before the first
// update.
NetConfig::NetConfig(std::shared_ptr<util::Clock> clock)
    : clock_(std::move(clock)), lineConfigs_(std::make_shared<const LineConfigs>()) {}

// The thread works on this object's members, so it has to end before they are destroyed. Leaving
// that to the jthread's own destructor would make it depend on the order of the members.
NetConfig::~NetConfig() {
  if (autoUpdate_.joinable()) {
    autoUpdate_.request_stop();
    autoUpdate_.join();
  }
}

// The handlers change context_, held_ and unsaved_ without a lock, so events must be delivered one
// at a time. Event types not named here are ignored.
void NetConfig::Notify(const Event& ev) {
  if (ev.Type == eventqueue::EVENT_START) {
    OnStart(ev);
  } else if (ev.Type == eventqueue::EVENT_UPDATE_NETCONF || ev.Type == eventqueue::EVENT_UPDATE_NETCONF_SYNC) {
    OnUpdateConfig(ev);
  } else if (ev.Type == eventqueue::EVENT_GOOD_CONFIG) {
    OnGoodConfig(ev);
  } else if (ev.Type == eventqueue::EVENT_ROLLBACK_CONFIG) {
    OnRollbackConfig(ev);
  } else if (ev.Type == eventqueue::EVENT_RECONCILE_END) {
    OnReconcileEnd(ev);
  }
}

// The lock covers only the copy of the pointer. The list behind it is const and gets replaced, not
// edited, so a caller may keep reading its snapshot while a newer list is published.
std::shared_ptr<const LineConfigs> NetConfig::LineConfigsSnapshot() const {
  std::lock_guard lk(listMu_);
  return lineConfigs_;
}

void NetConfig::SetLineConfigs(LineConfigs lines) {
  auto next = std::make_shared<const LineConfigs>(std::move(lines));
  std::lock_guard lk(listMu_);
  lineConfigs_ = std::move(next);
}

// Overwrites From and Extra: an Error given in Extra moves into UpdateExtra, and a list gets the
// next number instead. The lock spans numbering and pushing, so that numbers rise in queue order
// even when the API and the download thread post together.
Result<> NetConfig::PostUpdate(Event ev) {
  ev.From = Name;
  if (!context_ || !context_->Queue) return Fail("the event queue is not ready");
  UpdateExtra extra;
  if (auto* e = std::any_cast<Error>(&ev.Extra)) extra.DownloadError = *e;
  // Only lists count in the order: a download error replaces nothing.
  std::lock_guard lk(postMu_);
  if (!extra.DownloadError) extra.Seq = lastSeq_ + 1;
  ev.Extra = extra;
  if (!context_->Queue->PushEvent(std::move(ev))) return Fail("the event queue is full");
  // The number counts only once the push has worked. With lastSeq_ at 4, a list that meets a full
  // queue leaves it at 4, and the next one becomes 5; otherwise queued lists would give way to one
  // that never arrives. The handler may run before this store, which is harmless: 5 is not below
  // 4, so the list is still applied.
  if (extra.Seq != 0) {
    lastSeq_ = extra.Seq;
    newestQueued_.store(extra.Seq);
  }
  return {};
}

void NetConfig::OnStart(const Event& ev) {
  auto ctx = std::any_cast<std::shared_ptr<appctx::AppContext>>(&ev.Data);
  if (!ctx || !*ctx) return;
  // The context and platform data are set before the API handlers are registered and the thread is
  // started, since both use them.
  context_ = *ctx;
  platform_ = {context_->Config.MarvixHost, context_->Config.MarvixAuth, context_->MachineId};
  enableAutoConf_ = context_->Config.EnableAutoConf;
  RegisterApi();

  const std::string path = context_->NetConfPath.empty() ? PLATFORM_CONFIG_FILE : context_->NetConfPath;
  LineConfigs lines = LoadStartConfig(path);
  // An empty list is not posted: with nothing to load, the start leaves the lines alone until
  // another source delivers a list.
  if (!lines.empty())
    (void)PostUpdate({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_UPDATE_NETCONF,
                      .Desc = "Load config from local file", .Data = lines});

  // A repeated start event keeps the running thread; assigning over it would first stop and join
  // it here.
  if (!autoUpdate_.joinable()) autoUpdate_ = std::jthread([this](std::stop_token st) { AutoUpdateRoutine(st); });
}

LineConfigs NetConfig::LoadStartConfig(const std::string& path) {
  const int most = context_->Config.MaxLines;
  if (!util::IsFileExist(path)) {
    logger_.Errorf("Can not load local netconf: open {}: no such file or directory", path);
  } else {
    logger_.Infof("Found cached config, load from file: {}", path);
    auto loaded = LoadLineConfigFile(path, most);
    // A file that loads is final, even with an empty list; the last good copy is tried only when
    // this file is missing or can not be loaded.
    if (loaded) return std::move(*loaded);
    logger_.Errorf("Can not load local netconf: {}", loaded.error().text);
  }
  // Starting without a list would remove every line of the box: the last
  // list that worked is the best guess of what it should run.
  if (!util::IsFileExist(LAST_GOOD_CONFIG_FILE)) {
    logger_.Infof("no last good config to start from: {} does not exist", LAST_GOOD_CONFIG_FILE);
    return {};
  }
  auto good = LoadLineConfigFile(LAST_GOOD_CONFIG_FILE, most);
  if (!good) {
    logger_.Errorf("Can not load the last good config either: {}", good.error().text);
    return {};
  }
  logger_.Errorf("the line config file can not be loaded, start from the last good config: {}",
                 LAST_GOOD_CONFIG_FILE);
  return std::move(*good);
}

// The handlers hold a weak pointer, so the API service does not keep this object alive, and lock()
// keeps it alive for the length of one request. The object must be owned by a shared_ptr, or each
// request is answered with "netconf is not running".
void NetConfig::RegisterApi() {
  auto& api = context_->ApiService;
  if (!api) return;
  std::weak_ptr<NetConfig> weak = weak_from_this();
  auto with = [weak](auto fn) {
    return [weak, fn](const api::Request& req) -> api::Reply {
      auto self = weak.lock();
      if (!self) return api::Reply::Failed("netconf is not running");
      return fn(*self, req);
    };
  };

  api->RegisterSimpleHandler("/netconf/config", with([](NetConfig& self, const api::Request& req) {
    if (req.method == "POST") {
      auto lines = DecodeLineConfigs(req.body);
      if (!lines) return api::Reply::Failed(lines.error().text);
      // Ok means queued, not applied: a list that validation refuses later shows up only in the
      // log.
      auto posted = self.PostUpdate({.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_UPDATE_NETCONF,
                                     .Desc = "Config update from Local API", .Data = TidyLineConfigs(*lines)});
      if (!posted) return api::Reply::Failed("the line config is not queued: " + posted.error().text);
      return api::Reply::Ok();
    }
    if (req.method == "GET") {
      // Keys in the order of the file form, as the file and the hook see them.
      auto lines = self.LineConfigsSnapshot();
      api::SimpleResponse answer{.Code = 1};
      // An empty list is answered as null, not as an empty array.
      answer.OrderedData = lines->empty() ? ordered_json(nullptr) : LineConfigsToJson(*lines);
      return api::Reply{std::move(answer), std::nullopt};
    }
    return api::Reply::Ok();
  }));

  api->RegisterSimpleHandler("/netconf/update", with([](NetConfig& self, const api::Request&) {
    if (auto r = self.OneShotUpdateRoutine(std::chrono::milliseconds(0)); !r)
      return api::Reply{api::SimpleResponse{111, r.error().text, std::nullopt}, std::nullopt};
    return api::Reply::Ok();
  }));

  // One handler serves both routes by the last path segment: "/netconf/auto_update/enable" gives
  // "enable". Without a slash, rfind returns npos, npos + 1 wraps to 0, and the whole path is
  // compared.
  auto autoUpdate = with([](NetConfig& self, const api::Request& req) {
    std::string_view path = req.path;
    std::string_view op = path.substr(path.rfind('/') + 1);
    if (op != "enable" && op != "disable") return api::Reply::Failed("bad operation");
    const bool on = op == "enable";
    std::weak_ptr<NetConfig> weakSelf = self.weak_from_this();
    // The change is queued so that it takes its turn with the events, and Ok means only that it is
    // queued. The weak pointer is locked again inside, as this object may be gone by then.
    auto queued = self.context_->Queue->RunInQueue(
        [weakSelf, on] {
          if (auto s = weakSelf.lock()) {
            s->context_->Config.EnableAutoConf = on;
            s->enableAutoConf_ = on;
          }
        },
        eventqueue::FROM_API_AUTO_UPDATE);
    if (!queued) return api::Reply::Failed("the auto update switch is not changed: the event queue is full");
    return api::Reply::Ok();
  });
  api->RegisterSimpleHandler("/netconf/auto_update/enable", autoUpdate);
  api->RegisterSimpleHandler("/netconf/auto_update/disable", autoUpdate);
}

// Each failure returns the list that was passed in, so a broken hook does not block an update.
LineConfigs NetConfig::ApplyModifierHook(const LineConfigs& lines) {
  auto run = hooks::DoHookJob("netconf_modifier", true, EncodeLineConfigs(lines), {});
  if (!run) {
    logger_.Errorf("Load Extra config fail {}", run.error().text);
    return lines;
  }
  // Blank output means the hook wants no change, not that the list is to be emptied.
  if (util::TrimSpace(run->Output).empty()) return lines;
  auto modified = DecodeQuietly(run->Output);
  if (!modified) {
    logger_.Errorf("Parse new config failed! {}", modified.error().text);
    return lines;
  }
  // The hook's list names devices and reaches command arguments: it passes
  // the same checks as any other list.
  if (auto v = ValidateLineConfig(*modified, context_->Config.MaxLines); !v) {
    logger_.Errorf("invalid line config from netconf_modifier, keep the list before the hook: {}", v.error().text);
    return lines;
  }
  return std::move(*modified);
}

// The data is a bare list, or an UpdateConfig whose channel has a caller waiting on it. An event
// with no data at all counts as an empty list; data of another type is dropped.
void NetConfig::OnUpdateConfig(const Event& ev) {
  logger_.Infof("OnUpdate the net config...");
  LineConfigs lines;
  std::shared_ptr<ReplyChan> chan;
  if (auto* l = std::any_cast<LineConfigs>(&ev.Data)) {
    lines = *l;
  } else if (auto* u = std::any_cast<UpdateConfig>(&ev.Data)) {
    lines = u->Configs;
    chan = u->Chan;
  } else if (ev.Data.has_value()) {
    logger_.Errorf("can not update the config: unexpected event data");
    return;
  }
  std::optional<Error> downloadError;
  uint64_t seq = 0;
  // A bare Error comes from an event that did not pass through PostUpdate. A seq of 0 marks an
  // event without a number, which neither gives way to a newer list nor touches the held one.
  if (auto* e = std::any_cast<Error>(&ev.Extra)) {
    downloadError = *e;
  } else if (auto* x = std::any_cast<UpdateExtra>(&ev.Extra)) {
    downloadError = x->DownloadError;
    seq = x->Seq;
  }

  // This has to come before the list is used: a failed download carries an empty list, which would
  // otherwise replace the lines in force.
  if (downloadError) {
    logger_.Errorf("Download line config failed: {}", downloadError->text);
    if (chan) chan->Send(*downloadError);
    return;
  }
  if (seq != 0 && seq < newestQueued_.load()) {
    // A newer list is queued behind this one: only the newest is applied.
    // This one still counts as long as that one may be refused: it is held
    // and applied in that case. A sync caller is answered with the outcome
    // of the list that takes its place, once that one has been handled.
    if (auto v = ValidateLineConfig(lines, context_ ? context_->Config.MaxLines : 0); !v) {
      logger_.Errorf("invalid line config: {}", v.error().text);
      if (chan) chan->Send(v.error());
      return;
    }
    logger_.Infof("{}: superseded by a newer list, not applied", ev.Desc);
    HeldList next{std::move(lines), ev.Desc, {}};
    // Only the latest superseded list is kept, but its predecessors' callers move along. With 5, 6
    // and 7 queued, 5 is held, then 6 replaces it and takes over its callers, and the outcome of 7
    // settles them all.
    if (held_) next.Waiting = std::move(held_->Waiting);
    if (chan) next.Waiting.push_back(std::move(chan));
    held_ = std::move(next);
    return;
  }

  auto outcome = ApplyLineConfigs(std::move(lines));
  if (chan) chan->Send(outcome);
  // Only the module's own lists take part in superseding.
  if (seq == 0 || !held_) return;
  // Emptied before use, so a held list gets one chance at most, and it is dropped when the newer
  // list is accepted.
  auto held = std::exchange(held_, std::nullopt);
  // A set outcome is an error. If 6 is refused while 5 is held, 5 is applied now; the caller of 6
  // has already been sent the refusal, and those waiting on 5 get the result of 5.
  if (outcome) {
    logger_.Infof("{} is refused: the list it superseded ({}) is applied in its place", ev.Desc, held->Desc);
    outcome = ApplyLineConfigs(std::move(held->Lines));
  }
  for (auto& waiting : held->Waiting) waiting->Send(outcome);
}

// Returns nullopt on success. The list is checked before the hook runs, so the hook is not handed
// a list that fails validation.
std::optional<Error> NetConfig::ApplyLineConfigs(LineConfigs lines) {
  if (auto v = ValidateLineConfig(lines, context_ ? context_->Config.MaxLines : 0); !v) {
    logger_.Errorf("invalid line config: {}", v.error().text);
    return v.error();
  }
  lines = ApplyModifierHook(lines);

  // The new list is published before the tree is updated, so the old one is kept to be put back if
  // that update fails.
  auto previous = LineConfigsSnapshot();
  SetLineConfigs(lines);
  auto changed = UpdateDesireTree(*context_, lines);
  if (!changed) {
    logger_.Errorf("can not update the desired tree: {}", changed.error().text);
    SetLineConfigs(*previous);
    return changed.error();
  }
  // A list that leaves the tree unchanged, as a periodic download may, causes no file write. What
  // is saved is the list after the hook, and a restart passes it through the hook again.
  if (*changed) StoreCurrentConfig();
  return std::nullopt;
}

// unsaved_ remembers a failed save: the first failure is logged as an error, repeats only at debug
// level, and the recovery once. An empty list is stored by removing the files.
void NetConfig::StoreCurrentConfig() {
  auto lines = LineConfigsSnapshot();
  auto stored = lines->empty() ? RemoveLineConfigFiles() : SaveLineConfigFile(PLATFORM_CONFIG_FILE, *lines);
  if (stored) {
    if (unsaved_) logger_.Infof("the line config in force is saved to {} now", PLATFORM_CONFIG_FILE);
    unsaved_ = false;
  } else if (!unsaved_) {
    logger_.Errorf("can not save the current config to file: {}, error: {}", PLATFORM_CONFIG_FILE,
                   stored.error().text);
    logger_.Errorf("the line config in force is not saved, a restart would go back to the saved one; "
                   "trying again after each reconcile pass");
    unsaved_ = true;
  } else {
    logger_.Debugf("the line config in force is still not saved: {}", stored.error().text);
  }
  if (context_) context_->LineConfigSaved = !unsaved_;
}

void NetConfig::OnReconcileEnd(const Event&) {
  // The retry saves the list in force now, which may be newer than the one whose save failed.
  if (unsaved_) StoreCurrentConfig();
}

void NetConfig::SaveCurrentConfig(const std::string& path) {
  if (auto r = SaveLineConfigFile(path, *LineConfigsSnapshot()); !r)
    logger_.Errorf("can not save the current config to file: {}, error: {}", path, r.error().text);
}

void NetConfig::OnGoodConfig(const Event&) {
  logger_.Infof("It's good config, save to last good config file");
  SaveCurrentConfig(LAST_GOOD_CONFIG_FILE);
}

// Nothing is applied here: the list is queued with a fresh number, so it supersedes lists queued
// earlier and gives way to later ones. An empty last good list is not posted.
void NetConfig::OnRollbackConfig(const Event&) {
  logger_.Infof("Start rollback to last good config...");
  auto lines = LoadLineConfigFile(LAST_GOOD_CONFIG_FILE, context_ ? context_->Config.MaxLines : 0);
  if (!lines) {
    logger_.Errorf("Can not rollback net config: {}", lines.error().text);
    return;
  }
  if (!lines->empty()) {
    (void)PostUpdate(
        {.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_UPDATE_NETCONF, .Desc = "Rollback to last good config",
         .Data = std::move(*lines)});
  }
}

void NetConfig::AutoUpdateRoutine(std::stop_token st) {
  // The sleep comes first, so the first download happens one interval after the start. A false
  // return ends the thread, which is how a stop request gets out of the wait.
  while (clock_->SleepFor(AUTO_UPDATE_INTERVAL, st)) {
    // Read after each sleep, so turning the switch on takes effect at the end of the current
    // interval, not at once.
    if (!enableAutoConf_.load()) continue;
    auto lines = _downloadConfig();
    Event ev{.To = eventqueue::TO_ME, .Type = eventqueue::EVENT_UPDATE_NETCONF, .Desc = "Auto update config from platform"};
    if (lines) {
      ev.Data = std::move(*lines);
    } else {
      ev.Data = LineConfigs{};
      ev.Extra = lines.error();
    }
    (void)PostUpdate(std::move(ev));
  }
}

// Downloads on the caller's thread, then waits for OnUpdateConfig to answer. It must not be called
// from the thread that handles events, because the answer could not arrive while that thread waits
// here.
Result<> NetConfig::OneShotUpdateRoutine(std::chrono::milliseconds delay) {
  if (delay.count() > 0) clock_->SleepFor(delay, std::stop_token{});
  auto lines = _downloadConfig();
  // The channel is shared because the event can outlive this call: after a timeout the list stays
  // queued and may still be applied, and its reply needs somewhere to go.
  auto chan = std::make_shared<ReplyChan>();
  Event ev{.From = Name, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_UPDATE_NETCONF_SYNC,
           .Desc = "One shot config update"};
  ev.Data = UpdateConfig{lines ? std::move(*lines) : LineConfigs{}, chan};
  if (!lines) ev.Extra = lines.error();
  if (!PostUpdate(std::move(ev))) return Fail("Update timeout");
  auto reply = chan->Receive(UPDATE_REPLY_TIMEOUT);
  if (!reply) return Fail("Update timeout");
  // There are two layers: the outer optional says a reply came, the inner one holds the error. An
  // empty inner value means the list was applied.
  if (*reply) return std::unexpected(**reply);
  return {};
}

Result<LineConfigs> NetConfig::_downloadConfig() {
  // The token is decoded anew for each download, so a replaced key file is picked up by the next
  // one without a restart.
  auto token = DecodePlatformToken(platform_.Auth);
  if (!token) {
    auto err = Error{"can not download config, token error: " + token.error().text};
    logger_.Errorf("{}", err.text);
    return std::unexpected(err);
  }
  logger_.Infof("Downloading new network config from platform...");
  const std::string url = platform_.Host + PLATFORM_CONFIG_PATH + util::EscapeQuery(platform_.MachineId);
  auto answer = util::HttpDo({.Url = url,
                              .Headers = {{"Authorization", *token}},
                              .Timeout = DOWNLOAD_TIMEOUT,
                              .MaxBodyBytes = DOWNLOAD_MAX_BODY,
                              .FollowRedirects = true});
  if (!answer) return std::unexpected(answer.error());
  // Redirects are followed by then, and any final status other than 200 is a failure, even another
  // 2xx such as 204.
  if (answer->Status != 200) return Fail("server Response: " + answer->StatusText);
  std::string body = util::TrimSpace(answer->Body);
  logger_.Debugf("received network config from platform, {} bytes", body.size());
  return ParsePlatformConfig(body, platform_.MachineId);
}

}  // namespace qel::netconf
