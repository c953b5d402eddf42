#pragma once
// The box cache of the container monitor: the inspection records of the box
// containers, by the first 8 characters of their ID, and for each line device
// the boxes that use it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qel::tcm {

// The parts of a container's inspection record the module uses.
struct ContainerInfo {
  std::string Id;
  std::string Name;
  std::vector<std::string> Env;  // NAME=value entries in order
  bool operator==(const ContainerInfo&) const = default;
};

struct BoxMeta {
  std::string BoxName;                   // first 8 characters of the container ID
  std::string BoxID;                     // QEL_NETWORK_BOX_ID
  std::vector<std::string> ExposePorts;  // QEL_NETWORK_EXPOSE_PORTS split at commas
  std::vector<std::string> NetDevs;      // QEL_DEVICES split at commas
  bool operator==(const BoxMeta&) const = default;
};

// The first 8 characters of an ID: the key of the cache and the box name.
std::string BoxKey(const std::string& id);

// Derives the box metadata: entries split at their first "=", those with an
// empty name or value skipped, a later entry overriding an earlier one;
// comma lists keep empty pieces.
BoxMeta C2M(const ContainerInfo& c);

// Splits at every comma, keeping empty pieces ("" gives nothing).
std::vector<std::string> SplitComma(const std::string& s);

class ContainerCache {
 public:
  // Stores c under key, moving it out of the device maps of its old devices.
  void Set(const std::string& key, const ContainerInfo& c);
  std::optional<ContainerInfo> Get(const std::string& key) const;
  // Removes key everywhere; device maps left empty stay.
  void Delete(const std::string& key);
  // Replaces the whole cache by the given records.
  void Load(const std::vector<ContainerInfo>& list);
  // The boxes of one device, in no fixed order.
  std::vector<BoxMeta> NetDevRefs(const std::string& dev) const;
  // Every device of every box, sorted, without repeats.
  std::vector<std::string> CurrentDevs() const;
  size_t Size() const;

 private:
  void SetLocked(const std::string& key, const ContainerInfo& c);
  void DropFromDevsLocked(const std::string& key);

  mutable std::mutex mutex_;
  std::map<std::string, ContainerInfo> elems_;
  std::map<std::string, std::map<std::string, ContainerInfo>> netDevMap_;
};

}  // namespace qel::tcm
