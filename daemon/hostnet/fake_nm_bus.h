#pragma once
// A NetworkManager stand-in for tests: profiles and devices held in maps,
// every call recorded with its arguments (whole settings maps included),
// and failures scripted per method or per method and object.
#include <map>
#include <string>
#include <vector>

#include "hostnet/networkmanager.h"

namespace qel::hostnet {

class FakeNmBus : public NmBus {
 public:
  struct Call {
    std::string method;  // "AddConnection", "Update", "ActivateConnection", ...
    std::string path;    // the object the call went to ("" for the settings and manager objects)
    std::vector<std::string> args;
    NmSettings settings;  // AddConnection and Update
  };

  static constexpr const char* SETTINGS_PREFIX = "/org/freedesktop/NetworkManager/Settings/";
  static constexpr const char* DEVICE_PREFIX = "/org/freedesktop/NetworkManager/Devices/";

  // Scripted failures: "Method" fails every call of the method,
  // "Method <path>" only the call on that object (GetDeviceByIpIface:
  // the interface name). The value is the error text.
  std::map<std::string, std::string> failures;
  // Profiles by object path, in the order NetworkManager lists them.
  std::map<std::string, NmSettings> connections;
  // Devices: interface name -> object path.
  std::map<std::string, std::string> devices;
  // Active connections: device path -> profile path.
  std::map<std::string, std::string> active;
  std::vector<Call> calls;

  // Puts a profile in place without recording a call; returns its path.
  std::string AddProfile(NmSettings settings) {
    std::string path = SETTINGS_PREFIX + std::to_string(next_++);
    connections[path] = std::move(settings);
    return path;
  }
  std::string AddDevice(const std::string& iface) {
    std::string path = DEVICE_PREFIX + std::to_string(next_++);
    devices[iface] = path;
    return path;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }
  // The last recorded call of a method; nullptr when there is none.
  const Call* Last(const std::string& method) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
      if (it->method == method) return &*it;
    }
    return nullptr;
  }

  Result<void> OpenSettings() override { return Record({"OpenSettings"}); }
  Result<void> OpenManager() override { return Record({"OpenManager"}); }

  Result<std::vector<std::string>> ListConnections() override {
    if (auto r = Record({"ListConnections"}); !r) return std::unexpected(r.error());
    std::vector<std::string> out;
    for (const auto& [path, s] : connections) out.push_back(path);
    return out;
  }
  Result<NmSettings> GetSettings(const std::string& connection) override {
    if (auto r = Record({"GetSettings", connection}); !r) return std::unexpected(r.error());
    auto it = connections.find(connection);
    if (it == connections.end()) return Fail("Object does not exist at path " + connection);
    return it->second;
  }
  Result<std::string> AddConnection(const NmSettings& settings) override {
    if (auto r = Record({"AddConnection", "", {}, settings}); !r) return std::unexpected(r.error());
    return AddProfile(settings);
  }
  Result<void> UpdateConnection(const std::string& connection, const NmSettings& settings) override {
    if (auto r = Record({"Update", connection, {}, settings}); !r) return r;
    auto it = connections.find(connection);
    if (it == connections.end()) return Fail("Object does not exist at path " + connection);
    it->second = settings;
    return {};
  }
  Result<void> DeleteConnection(const std::string& connection) override {
    if (auto r = Record({"Delete", connection}); !r) return r;
    if (!connections.erase(connection)) return Fail("Object does not exist at path " + connection);
    return {};
  }
  Result<std::string> GetDeviceByIpIface(const std::string& iface) override {
    if (auto r = Record({"GetDeviceByIpIface", iface}); !r) return std::unexpected(r.error());
    auto it = devices.find(iface);
    if (it == devices.end()) return Fail("No device found for the requested iface.");
    return it->second;
  }
  Result<std::string> ActivateConnection(const std::string& connection, const std::string& device,
                                         const std::string& specific_object) override {
    if (auto r = Record({"ActivateConnection", device, {connection, specific_object}}); !r) {
      return std::unexpected(r.error());
    }
    if (!connections.contains(connection)) return Fail("Connection not found");
    active[device] = connection;
    return std::string("/org/freedesktop/NetworkManager/ActiveConnection/") + std::to_string(next_++);
  }
  Result<void> DisconnectDevice(const std::string& device) override {
    if (auto r = Record({"Disconnect", device}); !r) return r;
    if (!active.erase(device)) return Fail("This device is not active");
    return {};
  }
  Result<void> DeleteDevice(const std::string& device) override {
    if (auto r = Record({"DeleteDevice", device}); !r) return r;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (it->second == device) {
        devices.erase(it);
        active.erase(device);
        return {};
      }
    }
    return Fail("Object does not exist at path " + device);
  }

 private:
  Result<void> Record(Call call) {
    calls.push_back(call);
    for (const auto& key : {call.method + " " + call.path, call.method}) {
      if (auto it = failures.find(key); it != failures.end()) return Fail(it->second);
    }
    return {};
  }

  int next_ = 1;
};

}  // namespace qel::hostnet
