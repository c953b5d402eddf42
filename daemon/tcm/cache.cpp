/*
 * Keeps the known containers in one table and, beside it, an index from network device to the
 * containers that use it. The device names come from each container's environment, which C2M
 * parses into a BoxMeta whenever it is needed. One mutex guards both maps, and they must change
 * together; the helpers ending in Locked expect the caller to hold it.
 */
#include "tcm/cache.h"

#include <set>

namespace qel::tcm {

// An id shorter than eight characters is returned whole.
std::string BoxKey(const std::string& id) { return id.substr(0, 8); }

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t c = s.find(',', pos);
    // Empty parts are kept: "a,,b" gives three entries and "a," gives two, the last one empty.
    out.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return out;
}

BoxMeta C2M(const ContainerInfo& c) {
  std::map<std::string, std::string> env;
  for (const auto& e : c.Env) {
    // Only the first '=' separates, so "A=b=c" gives A the value "b=c". Entries without a name or
    // value are skipped, and a later duplicate wins.
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq), value = e.substr(eq + 1);
    if (name.empty() || value.empty()) continue;
    env[name] = value;
  }
  auto get = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  BoxMeta m;
  m.BoxName = BoxKey(c.Id);
  m.BoxID = get("QEL_NETWORK_BOX_ID");
  m.ExposePorts = SplitComma(get("QEL_NETWORK_EXPOSE_PORTS"));
  m.NetDevs = SplitComma(get("QEL_DEVICES"));
  return m;
}

void ContainerCache::DropFromDevsLocked(const std::string& key) {
  // A device whose last container goes keeps an empty entry, for which NetDevRefs returns an empty
  // list.
  for (auto& [dev, boxes] : netDevMap_) boxes.erase(key);
}

void ContainerCache::SetLocked(const std::string& key, const ContainerInfo& c) {
  elems_[key] = c;
  for (const auto& dev : C2M(c).NetDevs) netDevMap_[dev][key] = c;
}

void ContainerCache::Set(const std::string& key, const ContainerInfo& c) {
  std::lock_guard lock(mutex_);
  // The new data may name other devices; without this, the old ones would still list the
  // container.
  if (elems_.contains(key)) DropFromDevsLocked(key);
  SetLocked(key, c);
}

std::optional<ContainerInfo> ContainerCache::Get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = elems_.find(key);
  if (it == elems_.end()) return std::nullopt;
  return it->second;
}

void ContainerCache::Delete(const std::string& key) {
  std::lock_guard lock(mutex_);
  elems_.erase(key);
  DropFromDevsLocked(key);
}

void ContainerCache::Load(const std::vector<ContainerInfo>& list) {
  std::lock_guard lock(mutex_);
  elems_.clear();
  netDevMap_.clear();
  for (const auto& c : list) SetLocked(BoxKey(c.Id), c);
}

std::vector<BoxMeta> ContainerCache::NetDevRefs(const std::string& dev) const {
  std::lock_guard lock(mutex_);
  std::vector<BoxMeta> out;
  auto it = netDevMap_.find(dev);
  if (it == netDevMap_.end()) return out;
  for (const auto& [key, c] : it->second) out.push_back(C2M(c));
  return out;
}

std::vector<std::string> ContainerCache::CurrentDevs() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> devs;
  // Reads the containers, not the index, so devices left with an empty entry are not reported. The
  // set sorts the names and removes duplicates.
  for (const auto& [key, c] : elems_) {
    for (const auto& d : C2M(c).NetDevs) devs.insert(d);
  }
  return {devs.begin(), devs.end()};
}

size_t ContainerCache::Size() const {
  std::lock_guard lock(mutex_);
  return elems_.size();
}

}  // namespace qel::tcm
