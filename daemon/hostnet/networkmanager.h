#pragma once
// NetworkManager connection profiles over the system D-Bus.
//
// NetworkManagerWrapper keeps a cache of every profile by name and creates,
// rewrites, activates and deletes the profiles of the daemon's Ethernet,
// VLAN and MAC-VLAN devices. It talks to NetworkManager only through NmBus,
// a narrow seam at the level of "add connection" and "activate": the real
// bus is sdbus-c++ (NewSystemNmBus), tests use FakeNmBus (fake_nm_bus.h).
//
// Settings maps (D-Bus a{sa{sv}}) are held as NmSettings: section name ->
// key -> NmValue, where NmValue is any D-Bus value together with its
// signature, so a profile read from NetworkManager goes back unchanged.
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "statetree/ipaddr.h"
#include "statetree/netdev.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace qel::hostnet {

// One D-Bus value with its full signature ("s", "aau", "a(ayuay)", ...).
// Integers keep their D-Bus width in the signature; containers (arrays,
// structs, dict entries, variants) hold their elements in Items().
class NmValue {
 public:
  using List = std::vector<NmValue>;

  NmValue() = default;  // no value (empty signature)

  static NmValue Bool(bool v);
  static NmValue Byte(uint8_t v);
  static NmValue Int16(int16_t v);
  static NmValue UInt16(uint16_t v);
  static NmValue Int32(int32_t v);
  static NmValue UInt32(uint32_t v);
  static NmValue Int64(int64_t v);
  static NmValue UInt64(uint64_t v);
  static NmValue Double(double v);
  static NmValue String(std::string v);
  static NmValue ObjectPath(std::string v);
  static NmValue Signature(std::string v);
  // An array of elements that all have the signature element_signature.
  static NmValue Array(std::string element_signature, List items);
  static NmValue Struct(List fields);
  static NmValue DictEntry(NmValue key, NmValue value);
  static NmValue Variant(NmValue inner);

  // Shorthands for the common settings forms.
  static NmValue Bytes(std::span<const uint8_t> bytes);                    // ay
  static NmValue Strings(const std::vector<std::string>& items);          // as
  static NmValue UInt32Lists(const std::vector<std::vector<uint32_t>>&);  // aau
  static NmValue VariantMap(const std::map<std::string, NmValue>& items); // a{sv}

  const std::string& Sig() const { return sig_; }
  bool IsValid() const { return !sig_.empty(); }
  // True for the basic types that hold a number ("y", "n", "q", "i", "u",
  // "x", "t"); the value then comes from Signed() or Unsigned().
  bool IsInteger() const;

  // Typed reads: none unless the signature matches exactly.
  std::optional<bool> AsBool() const;
  std::optional<uint32_t> AsUInt32() const;
  std::optional<std::string> AsString() const;            // "s"
  std::optional<std::vector<uint8_t>> AsBytes() const;    // "ay"
  std::optional<std::vector<std::vector<uint32_t>>> AsUInt32Lists() const;  // "aau"
  // Raw number of an integer value (0 for anything else).
  int64_t Signed() const;
  uint64_t Unsigned() const;
  double AsDouble() const;
  // Text of "s", "o" and "g" values (empty for anything else).
  const std::string& Text() const;
  // Elements of a container (empty for anything else).
  const List& Items() const;

  // Compact text for logs and test failures: s"eth0", u3, aau[[1,24,0]].
  std::string String() const;

  bool operator==(const NmValue&) const = default;

 private:
  std::string sig_;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List> data_;
};

void PrintTo(const NmValue& v, std::ostream* os);

// One settings section (a{sv}) and a whole profile (a{sa{sv}}).
using NmSection = std::map<std::string, NmValue>;
using NmSettings = std::map<std::string, NmSection>;

std::string SettingsString(const NmSettings& settings);

// One entry of the "ipv6" "addresses" key in its D-Bus structure form
// (ayuay): address, prefix length, gateway (may be empty).
struct DbusIPv6Address {
  std::vector<uint8_t> IPv6;
  uint32_t Prefix = 0;
  std::vector<uint8_t> GWv6;
  bool operator==(const DbusIPv6Address&) const = default;
};

// The a(ayuay) value of a list of IPv6 addresses.
NmValue IPv6AddressesValue(const std::vector<DbusIPv6Address>& addrs);
// The entries of an a(ayuay) value; none for any other value.
std::optional<std::vector<DbusIPv6Address>> IPv6AddressesOf(const NmValue& v);

// When "addresses" holds a list of lists, converts each inner list into a
// DbusIPv6Address (octets, then optionally an unsigned 32-bit prefix, then
// optionally gateway octets, nothing more), stopping at the first one that
// does not fit, stores the result under "addresses" and deletes "routes".
// Any other "addresses" value leaves the section untouched.
void FixIPv6Addresses(NmSection& ipv6);

// What the wrapper needs from NetworkManager. Objects are named by their
// D-Bus object paths. Every failure comes back as a value carrying the bus
// or NetworkManager error text.
class NmBus {
 public:
  virtual ~NmBus() = default;

  // Opens the settings object "/org/freedesktop/NetworkManager/Settings".
  virtual Result<void> OpenSettings() = 0;
  // Opens the NetworkManager object "/org/freedesktop/NetworkManager".
  virtual Result<void> OpenManager() = 0;

  // Settings.ListConnections
  virtual Result<std::vector<std::string>> ListConnections() = 0;
  // Settings.Connection.GetSettings
  virtual Result<NmSettings> GetSettings(const std::string& connection) = 0;
  // Settings.AddConnection; returns the new profile's path.
  virtual Result<std::string> AddConnection(const NmSettings& settings) = 0;
  // Settings.Connection.Update
  virtual Result<void> UpdateConnection(const std::string& connection, const NmSettings& settings) = 0;
  // Settings.Connection.Delete
  virtual Result<void> DeleteConnection(const std::string& connection) = 0;

  // GetDeviceByIpIface; returns the device's path.
  virtual Result<std::string> GetDeviceByIpIface(const std::string& iface) = 0;
  // ActivateConnection; returns the active connection's path.
  virtual Result<std::string> ActivateConnection(const std::string& connection, const std::string& device,
                                                 const std::string& specific_object) = 0;
  // Device.Disconnect
  virtual Result<void> DisconnectDevice(const std::string& device) = 0;
  // Device.Delete
  virtual Result<void> DeleteDevice(const std::string& device) = 0;
};

// How long any one call to NetworkManager may take before it fails.
inline constexpr std::chrono::seconds NM_CALL_TIMEOUT{5};

// A bus on the system D-Bus through sdbus-c++. It connects in OpenSettings
// and holds its own connection until it is destroyed. Every call fails
// after NM_CALL_TIMEOUT without an answer.
std::shared_ptr<NmBus> NewSystemNmBus();
// The same on the message bus at address (a private bus of a test), with
// its own time-out.
std::shared_ptr<NmBus> NewNmBusAt(const std::string& address,
                                  std::chrono::microseconds timeout = NM_CALL_TIMEOUT);

// "zn-net-" + device name.
std::string ConnectionProfileName(const std::string& device);

struct ConnectionCache {
  std::string Connection;  // the profile's object path
  NmSettings Settings;     // working copy, sent whole on every update
};

class NetworkManagerWrapper {
 public:
  // Use NewNetworkManagerWapper.
  NetworkManagerWrapper(std::shared_ptr<NmBus> bus, std::shared_ptr<util::Clock> clock);

  // New profiles; an existing profile of the same name is deleted first.
  Result<void> CreateEthernet(const std::string& device);
  Result<void> CreateVlan(const std::string& device, const std::string& parent, int vlan_id,
                          const statetree::HardwareAddr& mac);
  Result<void> CreateMacVlan(const std::string& device, const std::string& parent,
                             const statetree::HardwareAddr& mac);

  // Changes to the cached settings, each sent to NetworkManager at once.
  Result<void> UpdateMacAddress(const std::string& device, const statetree::HardwareAddr& mac);
  // An address with an empty Ip counts as absent.
  Result<void> UpdateIPStatic(const std::string& device, const statetree::IPAddress& address, int version);
  Result<void> UpdateIPMethod(const std::string& device, statetree::IPGetMethod method, int version);
  // An empty gateway counts as absent.
  Result<void> UpdateGateway(const std::string& device, const statetree::IPBytes& gateway, int metric,
                             int version);
  // From the cache; never fails (IPGET_UNSPEC when unknown).
  statetree::IPGetMethod GetIPMethod(const std::string& device, int version) const;

  // Activates the device's profile and returns as soon as NetworkManager
  // accepted it; does not wait for addresses. (No pause follows: the
  // activations of a round go to NetworkManager one after another.)
  Result<void> DeviceUp(const std::string& device);
  Result<void> DeviceDown(const std::string& device);
  // Deletes a software device and then its profile.
  Result<void> RemoveDevice(const std::string& device);

  // A profile that is not cached counts as deleted.
  Result<void> DeleteConnectionProfile(const std::string& profile);

  // Holds back the profile writes of a device: until Commit, creating and
  // updating its profile change the cache only (and log as ever). Commit
  // then sends the profile in one call: a new one with AddConnection, a
  // changed one with one Update. A new profile that NetworkManager refuses
  // leaves the cache, as a failed create does. Without a hold every
  // operation is sent at once.
  void Hold(const std::string& device);
  Result<void> Commit(const std::string& device);
  bool HasConnectionProfile(const std::string& profile) const;

  const std::map<std::string, ConnectionCache>& Connections() const { return connsCache_; }

 private:
  friend Result<std::unique_ptr<NetworkManagerWrapper>> NewNetworkManagerWapper(
      std::shared_ptr<NmBus> bus, std::shared_ptr<util::Clock> clock);

  Result<void> Load();
  Result<void> Create(const std::string& device, NmSettings settings);
  Result<ConnectionCache*> Cached(const std::string& device);
  Result<void> Update(const std::string& profile, ConnectionCache& cache);
  // The NetworkManager device object of an interface.
  Result<std::string> DeviceObject(const std::string& device) const;

  log::Logger log_{"netmgr"};
  std::shared_ptr<NmBus> bus_;
  std::shared_ptr<util::Clock> clock_;
  std::map<std::string, ConnectionCache> connsCache_;
  // Held profiles: whether the profile is new, whether it changed.
  struct Held {
    bool add = false;
    bool dirty = false;
  };
  std::map<std::string, Held> held_;
};

// Opens the bus and reads every profile into the cache. Errors:
// "can not init the network manager wrapper, new setings: ...",
// "... list connections: ...", "... create NetworkManager error: ...".
Result<std::unique_ptr<NetworkManagerWrapper>> NewNetworkManagerWapper(
    std::shared_ptr<NmBus> bus, std::shared_ptr<util::Clock> clock = util::DefaultClock());
// The same on the system D-Bus.
Result<std::unique_ptr<NetworkManagerWrapper>> NewNetworkManagerWapper();

}  // namespace qel::hostnet
