/*
 * Manages NetworkManager connection profiles and devices over D-Bus. NmValue pairs a D-Bus
 * signature with its data; AppendValue writes such values into sdbus-c++ messages and ReadValue
 * builds them from replies. Load opens the bus objects and fills connsCache_ from the existing
 * profiles, so it has to succeed before other calls. The Create and Update methods change the
 * cached settings and then send the whole profile, while device calls go straight to the bus.
 * Between Hold and Commit profile changes gather in the cache and leave as one call. Nothing here
 * takes a lock, so callers must use a wrapper from one thread at a time.
 */
#include "hostnet/networkmanager.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace qel::hostnet {

using statetree::HardwareAddr;
using statetree::IPAddress;
using statetree::IPBytes;
using statetree::IPGetMethod;

// ---------------------------------------------------------------------------
// NmValue

#define QEL_NMVALUE_SCALAR(NAME, TYPE, SIG, STORE) \
  NmValue NmValue::NAME(TYPE v) {                  \
    NmValue r;                                     \
    r.sig_ = SIG;                                  \
    r.data_ = static_cast<STORE>(v);               \
    return r;                                      \
  }

// Each factory keeps the exact D-Bus type in sig_ but widens the number, unsigned types to
// uint64_t and signed ones to int64_t. Int16(-5) is thus held as "n" with an int64_t of -5.
// Accessors such as AsBool and AsUInt32 check sig_ and then call std::get, which throws if a
// signature is ever paired with another storage type.
QEL_NMVALUE_SCALAR(Bool, bool, "b", bool)
QEL_NMVALUE_SCALAR(Byte, uint8_t, "y", uint64_t)
QEL_NMVALUE_SCALAR(Int16, int16_t, "n", int64_t)
QEL_NMVALUE_SCALAR(UInt16, uint16_t, "q", uint64_t)
QEL_NMVALUE_SCALAR(Int32, int32_t, "i", int64_t)
QEL_NMVALUE_SCALAR(UInt32, uint32_t, "u", uint64_t)
QEL_NMVALUE_SCALAR(Int64, int64_t, "x", int64_t)
QEL_NMVALUE_SCALAR(UInt64, uint64_t, "t", uint64_t)
QEL_NMVALUE_SCALAR(Double, double, "d", double)
#undef QEL_NMVALUE_SCALAR

NmValue NmValue::String(std::string v) {
  NmValue r;
  r.sig_ = "s";
  r.data_ = std::move(v);
  return r;
}

// Paths and signatures share the string storage and differ only in sig_. AsString accepts "s"
// alone and gives none for them; Text reads all three.
NmValue NmValue::ObjectPath(std::string v) {
  NmValue r = String(std::move(v));
  r.sig_ = "o";
  return r;
}

NmValue NmValue::Signature(std::string v) {
  NmValue r = String(std::move(v));
  r.sig_ = "g";
  return r;
}

// The caller names the element type, and the items are not checked against it. It can't be derived
// from the items because an empty list still needs a full signature: Array("s", {}) is "as".
NmValue NmValue::Array(std::string element_signature, List items) {
  NmValue r;
  r.sig_ = "a" + element_signature;
  r.data_ = std::move(items);
  return r;
}

// The signature is put together from the fields, so it has to be built before they are moved into
// data_. Fields of types "ay", "u" and "ay" give "(ayuay)".
NmValue NmValue::Struct(List fields) {
  NmValue r;
  r.sig_ = "(";
  for (const auto& f : fields) r.sig_ += f.sig_;
  r.sig_ += ")";
  r.data_ = std::move(fields);
  return r;
}

NmValue NmValue::DictEntry(NmValue key, NmValue value) {
  NmValue r;
  r.sig_ = "{" + key.sig_ + value.sig_ + "}";
  r.data_ = List{std::move(key), std::move(value)};
  return r;
}

// The signature stays "v" whatever is inside; the inner type is found only through
// Items()[0].Sig(). This is what lets one "a{sv}" map hold values of different types.
NmValue NmValue::Variant(NmValue inner) {
  NmValue r;
  r.sig_ = "v";
  r.data_ = List{std::move(inner)};
  return r;
}

NmValue NmValue::Bytes(std::span<const uint8_t> bytes) {
  List items;
  items.reserve(bytes.size());
  for (uint8_t b : bytes) items.push_back(Byte(b));
  return Array("y", std::move(items));
}

NmValue NmValue::Strings(const std::vector<std::string>& items) {
  List out;
  for (const auto& s : items) out.push_back(String(s));
  return Array("s", std::move(out));
}

// The outer signature is "aau" even when there are no lists. {{1, 2, 3}, {}} becomes two items of
// type "au", the second one empty.
NmValue NmValue::UInt32Lists(const std::vector<std::vector<uint32_t>>& lists) {
  List out;
  for (const auto& l : lists) {
    List inner;
    for (uint32_t n : l) inner.push_back(UInt32(n));
    out.push_back(Array("u", std::move(inner)));
  }
  return Array("au", std::move(out));
}

NmValue NmValue::VariantMap(const std::map<std::string, NmValue>& items) {
  List out;
  for (const auto& [k, v] : items) out.push_back(DictEntry(String(k), Variant(v)));
  return Array("{sv}", std::move(out));
}

// The length test keeps out containers such as "ay", whose first letter alone would not tell them
// from a scalar. Booleans do not count as integers.
bool NmValue::IsInteger() const {
  return sig_.size() == 1 && std::string_view("ynqiuxt").find(sig_[0]) != std::string_view::npos;
}

// The typed As accessors want an exact signature: they neither convert between types nor look
// inside a variant, and give none on a mismatch.
std::optional<bool> NmValue::AsBool() const {
  if (sig_ != "b") return std::nullopt;
  return std::get<bool>(data_);
}

std::optional<uint32_t> NmValue::AsUInt32() const {
  if (sig_ != "u") return std::nullopt;
  return static_cast<uint32_t>(std::get<uint64_t>(data_));
}

std::optional<std::string> NmValue::AsString() const {
  if (sig_ != "s") return std::nullopt;
  return std::get<std::string>(data_);
}

// An empty byte array gives an empty vector, which differs from none, the answer for a value of
// another type.
std::optional<std::vector<uint8_t>> NmValue::AsBytes() const {
  if (sig_ != "ay") return std::nullopt;
  std::vector<uint8_t> out;
  for (const auto& item : Items()) out.push_back(static_cast<uint8_t>(item.Unsigned()));
  return out;
}

// The signature says nothing about the length of the inner lists, so callers must check it before
// they index, as IPv4Triples does.
std::optional<std::vector<std::vector<uint32_t>>> NmValue::AsUInt32Lists() const {
  if (sig_ != "aau") return std::nullopt;
  std::vector<std::vector<uint32_t>> out;
  for (const auto& inner : Items()) {
    std::vector<uint32_t> l;
    for (const auto& n : inner.Items()) l.push_back(static_cast<uint32_t>(n.Unsigned()));
    out.push_back(std::move(l));
  }
  return out;
}

// Reads either integer storage without looking at the signature, and gives 0 for anything that is
// not an integer. A uint64_t above the int64_t range wraps: UInt64(18446744073709551615) reads as
// -1.
int64_t NmValue::Signed() const {
  if (auto p = std::get_if<int64_t>(&data_)) return *p;
  if (auto p = std::get_if<uint64_t>(&data_)) return static_cast<int64_t>(*p);
  return 0;
}

// The mirror of Signed: negative numbers wrap, so Int32(-1) reads as 18446744073709551615.
// AppendValue and Body choose between the two by the type letter to keep the sign right.
uint64_t NmValue::Unsigned() const {
  if (auto p = std::get_if<uint64_t>(&data_)) return *p;
  if (auto p = std::get_if<int64_t>(&data_)) return static_cast<uint64_t>(*p);
  return 0;
}

double NmValue::AsDouble() const {
  if (auto p = std::get_if<double>(&data_)) return *p;
  return 0;
}

// Returns a reference, so the fallback for a value without text has to be a static object.
// Otherwise the reference points into this value and is good only while the value lives unchanged.
const std::string& NmValue::Text() const {
  static const std::string empty;
  if (auto p = std::get_if<std::string>(&data_)) return *p;
  return empty;
}

// A value that is not a container yields the static empty list, so a loop over Items() does
// nothing for it. Indexing needs a check of the signature or the size first.
const NmValue::List& NmValue::Items() const {
  static const List empty;
  if (auto p = std::get_if<List>(&data_)) return *p;
  return empty;
}

namespace {

// Prints the value without its own signature, calling itself for nested items. A variant adds the
// inner signature, since "v" does not tell it: Variant(UInt32(7)) prints as <u 7>, and a list of
// lists as [[1,2,3]].
std::string Body(const NmValue& v) {
  const std::string& sig = v.Sig();
  if (sig.empty()) return "<none>";
  auto join = [](const NmValue::List& items, const char* open, const char* close) {
    std::string out = open;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ",";
      out += Body(items[i]);
    }
    return out + close;
  };
  // The first letter is enough to tell the kind of value; for containers the rest of the signature
  // describes the contents, which the recursion handles item by item.
  switch (sig[0]) {
    case 'b':
      return *v.AsBool() ? "true" : "false";
    case 'y': case 'q': case 'u': case 't':
      return std::to_string(v.Unsigned());
    case 'n': case 'i': case 'x':
      return std::to_string(v.Signed());
    case 'd':
      return fmt::format("{}", v.AsDouble());
    case 's': case 'o': case 'g':
      return fmt::format("\"{}\"", v.Text());
    case 'a':
      return join(v.Items(), "[", "]");
    case '(':
      return join(v.Items(), "(", ")");
    case '{':
      return v.Items().size() == 2 ? Body(v.Items()[0]) + ":" + Body(v.Items()[1]) : "{?}";
    case 'v':
      return v.Items().empty() ? "<>" : "<" + v.Items()[0].Sig() + " " + Body(v.Items()[0]) + ">";
  }
  return "?";
}

}  // namespace

// Puts the signature in front of the text only at the top level, for example "u 7" or "aau
// [[1,2,3]]".
std::string NmValue::String() const { return sig_.empty() ? "<none>" : sig_ + " " + Body(*this); }

void PrintTo(const NmValue& v, std::ostream* os) { *os << v.String(); }

// Gives one line such as {ipv4: {method: s "auto"}}, with the signature before each value so that
// a wrong D-Bus type shows as well as a wrong value.
std::string SettingsString(const NmSettings& settings) {
  std::string out = "{";
  bool first_section = true;
  for (const auto& [name, section] : settings) {
    if (!first_section) out += ", ";
    first_section = false;
    out += name + ": {";
    bool first = true;
    for (const auto& [key, value] : section) {
      if (!first) out += ", ";
      first = false;
      out += key + ": " + value.String();
    }
    out += "}";
  }
  return out + "}";
}

// ---------------------------------------------------------------------------
// IPv6 address lists

NmValue IPv6AddressesValue(const std::vector<DbusIPv6Address>& addrs) {
  NmValue::List items;
  for (const auto& a : addrs) {
    items.push_back(NmValue::Struct({NmValue::Bytes(a.IPv6), NmValue::UInt32(a.Prefix), NmValue::Bytes(a.GWv6)}));
  }
  return NmValue::Array("(ayuay)", std::move(items));
}

std::optional<std::vector<DbusIPv6Address>> IPv6AddressesOf(const NmValue& v) {
  if (v.Sig() != "a(ayuay)") return std::nullopt;
  std::vector<DbusIPv6Address> out;
  for (const auto& s : v.Items()) {
    // The check of the whole signature above is what allows the indexing and the dereferences:
    // each item must then be a struct of "ay", "u" and "ay". This relies on the signature
    // describing the items truly, as it does for lists made by IPv6AddressesValue or ReadValue.
    const auto& f = s.Items();
    out.push_back({*f[0].AsBytes(), *f[1].AsUInt32(), *f[2].AsBytes()});
  }
  return out;
}

namespace {

// The element itself, or what a variant element holds.
const NmValue& Unwrap(const NmValue& v) {
  // Opens one level only, and returns a reference into v, so v has to outlive the result.
  if (v.Sig() == "v" && !v.Items().empty()) return v.Items()[0];
  return v;
}

// One inner list of "addresses" as an address; none when it does not fit.
std::optional<DbusIPv6Address> IPv6AddressOfList(const NmValue& inner) {
  const auto& fields = inner.Items();
  // An entry may hold the address alone, the address and prefix, or those two and the gateway.
  // Missing trailing fields keep the defaults of DbusIPv6Address; a field that is present with the
  // wrong type rejects the entire entry.
  if (fields.empty() || fields.size() > 3) return std::nullopt;
  DbusIPv6Address a;
  auto ip = Unwrap(fields[0]).AsBytes();
  if (!ip) return std::nullopt;
  a.IPv6 = std::move(*ip);
  if (fields.size() > 1) {
    auto prefix = Unwrap(fields[1]).AsUInt32();
    if (!prefix) return std::nullopt;
    a.Prefix = *prefix;
  }
  if (fields.size() > 2) {
    auto gw = Unwrap(fields[2]).AsBytes();
    if (!gw) return std::nullopt;
    a.GWv6 = std::move(*gw);
  }
  return a;
}

}  // namespace

// Rewrites the address list to the "a(ayuay)" form, the only one IPv6AddressesOf reads, whether
// the entries came as structs or as lists of variants. A section without "addresses", or with some
// other type there, is left untouched.
void FixIPv6Addresses(NmSection& ipv6) {
  auto it = ipv6.find("addresses");
  if (it == ipv6.end()) return;
  const std::string& sig = it->second.Sig();
  // A list of lists: an array whose elements are structs or arrays.
  if (sig.size() < 2 || sig[0] != 'a' || (sig[1] != '(' && sig[1] != 'a')) return;
  std::vector<DbusIPv6Address> out;
  for (const auto& inner : it->second.Items()) {
    auto a = IPv6AddressOfList(inner);
    // The first entry that does not fit ends the list: with a good, a bad and a good entry only
    // the first is kept.
    if (!a) break;
    out.push_back(std::move(*a));
  }
  it->second = IPv6AddressesValue(out);
  // "routes" is dropped whenever the address list is rewritten, even if that list is empty or was
  // already in the right form.
  ipv6.erase("routes");
}

// ---------------------------------------------------------------------------
// sdbus-c++ bus

namespace {

// The manager and the settings service have fixed paths. Profiles and devices have a path each,
// which comes from replies at run time and goes through Object().
constexpr const char* NM_SERVICE = "org.freedesktop.NetworkManager";
constexpr const char* NM_PATH = "/org/freedesktop/NetworkManager";
constexpr const char* NM_SETTINGS_PATH = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* NM_IFACE = "org.freedesktop.NetworkManager";
constexpr const char* NM_SETTINGS_IFACE = "org.freedesktop.NetworkManager.Settings";
constexpr const char* NM_CONNECTION_IFACE = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* NM_DEVICE_IFACE = "org.freedesktop.NetworkManager.Device";

// The text of a bus failure: NetworkManager's message, else the error name.
std::string BusErrorText(const sdbus::Error& e) { return e.getMessage().empty() ? e.getName() : e.getMessage(); }

// Runs f, turning exceptions of the bus library into error values.
template <class F>
auto Guard(F&& f) -> decltype(f()) {
  // sdbus::Error derives from std::exception, so its handler must come first or BusErrorText would
  // never be used. The second handler also catches what the helpers here throw for bad values or
  // unopened objects. Fail has to convert to the return type of f, so f must return a Result.
  try {
    return f();
  } catch (const sdbus::Error& e) {
    return Fail(BusErrorText(e));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Writes the value by walking its signature, and calls itself for each item of a container. It
// throws on an empty or unknown signature, so it must run inside Guard; the half-written message
// is then dropped with the call.
void AppendValue(sdbus::Message& m, const NmValue& v) {
  const std::string& sig = v.Sig();
  if (sig.empty()) throw std::invalid_argument("empty D-Bus value");
  // The casts matter: sdbus-c++ picks the wire type from the C++ type, and without them a "y" or
  // "u" would go out as the 64-bit type it is stored in.
  switch (sig[0]) {
    case 'b': m << *v.AsBool(); return;
    case 'y': m << static_cast<uint8_t>(v.Unsigned()); return;
    case 'n': m << static_cast<int16_t>(v.Signed()); return;
    case 'q': m << static_cast<uint16_t>(v.Unsigned()); return;
    case 'i': m << static_cast<int32_t>(v.Signed()); return;
    case 'u': m << static_cast<uint32_t>(v.Unsigned()); return;
    case 'x': m << static_cast<int64_t>(v.Signed()); return;
    case 't': m << static_cast<uint64_t>(v.Unsigned()); return;
    case 'd': m << v.AsDouble(); return;
    case 's': m << v.Text(); return;
    case 'o': m << sdbus::ObjectPath(v.Text()); return;
    case 'g': m << sdbus::Signature(v.Text()); return;
    case 'a':
      // Containers are opened with the signature of their contents. "aau" is cut to "au" here, and
      // below "(ayuay)" to "ayuay" and "{sv}" to "sv".
      m.openContainer(sig.substr(1));
      for (const auto& item : v.Items()) AppendValue(m, item);
      m.closeContainer();
      return;
    case '(':
      m.openStruct(sig.substr(1, sig.size() - 2));
      for (const auto& item : v.Items()) AppendValue(m, item);
      m.closeStruct();
      return;
    case '{':
      m.openDictEntry(sig.substr(1, sig.size() - 2));
      for (const auto& item : v.Items()) AppendValue(m, item);
      m.closeDictEntry();
      return;
    case 'v': {
      // at() throws for a variant that holds nothing, and Guard turns that into an error value.
      const NmValue& inner = v.Items().at(0);
      m.openVariant(inner.Sig());
      AppendValue(m, inner);
      m.closeVariant();
      return;
    }
  }
  throw std::invalid_argument("unsupported D-Bus type: " + sig);
}

// Wraps each setting in a variant itself, so sections must hold plain values. One already made
// with NmValue::Variant would be sent as a variant inside a variant. ReadSettings takes the same
// layer off again.
void AppendSettings(sdbus::Message& m, const NmSettings& settings) {
  m.openContainer("{sa{sv}}");
  for (const auto& [name, section] : settings) {
    m.openDictEntry("sa{sv}");
    m << name;
    m.openContainer("{sv}");
    for (const auto& [key, value] : section) {
      m.openDictEntry("sv");
      m << key;
      m.openVariant(value.Sig());
      AppendValue(m, value);
      m.closeVariant();
      m.closeDictEntry();
    }
    m.closeContainer();
    m.closeDictEntry();
  }
  m.closeContainer();
}

// The type at the read position; '\0' at the end of the current container.
char PeekType(sdbus::Message& m, std::string& contents) {
  // Looks without consuming. For a container, contents receives the signature of what is inside,
  // which the enter calls need.
  std::string type;
  m.peekType(type, contents);
  return type.empty() ? '\0' : type[0];
}

template <class T>
T Read(sdbus::Message& m) {
  T v{};
  m >> v;
  return v;
}

NmValue ReadValue(sdbus::Message& m);

NmValue::List ReadItems(sdbus::Message& m) {
  // Works only inside an entered container, where the end of that container stops the loop. The
  // local contents keeps the caller's copy intact for its Array call.
  NmValue::List items;
  std::string contents;
  while (PeekType(m, contents) != '\0') items.push_back(ReadValue(m));
  return items;
}

// Reads one complete value and moves the read position past it; nested values come from the
// recursion through ReadItems. Each container entered has to be left again before the next value
// can be read.
NmValue ReadValue(sdbus::Message& m) {
  std::string contents;
  char type = PeekType(m, contents);
  switch (type) {
    case 'b': return NmValue::Bool(Read<bool>(m));
    case 'y': return NmValue::Byte(Read<uint8_t>(m));
    case 'n': return NmValue::Int16(Read<int16_t>(m));
    case 'q': return NmValue::UInt16(Read<uint16_t>(m));
    case 'i': return NmValue::Int32(Read<int32_t>(m));
    case 'u': return NmValue::UInt32(Read<uint32_t>(m));
    case 'x': return NmValue::Int64(Read<int64_t>(m));
    case 't': return NmValue::UInt64(Read<uint64_t>(m));
    case 'd': return NmValue::Double(Read<double>(m));
    case 's': return NmValue::String(Read<std::string>(m));
    case 'o': return NmValue::ObjectPath(Read<sdbus::ObjectPath>(m));
    case 'g': return NmValue::Signature(Read<sdbus::Signature>(m));
    case 'a': {
      m.enterContainer(contents);
      auto items = ReadItems(m);
      m.exitContainer();
      // The element type comes from the message and not from the items, so an empty array keeps
      // its full signature and still passes checks such as the one for "aau".
      return NmValue::Array(contents, std::move(items));
    }
    // The bus library reports a struct as 'r' and a dict entry as 'e', while signatures, and so
    // AppendValue and Body, use '(' and '{'.
    case 'r': {
      m.enterStruct(contents);
      auto items = ReadItems(m);
      m.exitStruct();
      return NmValue::Struct(std::move(items));
    }
    case 'e': {
      m.enterDictEntry(contents);
      auto items = ReadItems(m);
      m.exitDictEntry();
      if (items.size() != 2) throw std::runtime_error("bad D-Bus dict entry");
      return NmValue::DictEntry(std::move(items[0]), std::move(items[1]));
    }
    case 'v': {
      m.enterVariant(contents);
      auto inner = ReadValue(m);
      m.exitVariant();
      return NmValue::Variant(std::move(inner));
    }
  }
  throw std::runtime_error(fmt::format("unsupported D-Bus type: {}", type == '\0' ? std::string("<end>") : std::string(1, type)));
}

// Checks the full signature once, after which the key and value positions below are certain. The
// variant around each setting is removed, so a "method" that arrives as <s "auto"> is stored as a
// plain string that AsString can read.
NmSettings ReadSettings(sdbus::Message& m) {
  NmSettings out;
  NmValue all = ReadValue(m);
  if (all.Sig() != "a{sa{sv}}") throw std::runtime_error("unexpected settings type: " + all.Sig());
  for (const auto& section : all.Items()) {
    NmSection& s = out[section.Items()[0].Text()];
    for (const auto& entry : section.Items()[1].Items()) {
      s[entry.Items()[0].Text()] = entry.Items()[1].Items().at(0);
    }
  }
  return out;
}

// Every call carries its own time-out: NetworkManager that hangs must not
// hold the dispatch thread for the bus default of about 25 seconds.
class SdbusNmBus final : public NmBus {
 public:
  using Connector = std::function<std::unique_ptr<sdbus::IConnection>()>;

  // Zero would select the default time-out of the bus library, the very thing a time-out of our
  // own is to prevent, so zero and negative values are raised to one microsecond.
  SdbusNmBus(Connector connect, std::chrono::microseconds timeout)
      : connect_(std::move(connect)), timeoutUsec_(static_cast<uint64_t>(std::max<int64_t>(timeout.count(), 1))) {}

  Result<void> OpenSettings() override {
    // The connection is made on first use, by whichever Open method runs first, and both proxies
    // share it. Connecting can throw, so it happens inside Guard and not in the constructor.
    return Guard([&]() -> Result<void> {
      if (!conn_) conn_ = connect_();
      settings_ = sdbus::createProxy(*conn_, NM_SERVICE, NM_SETTINGS_PATH);
      return {};
    });
  }

  Result<void> OpenManager() override {
    return Guard([&]() -> Result<void> {
      if (!conn_) conn_ = connect_();
      manager_ = sdbus::createProxy(*conn_, NM_SERVICE, NM_PATH);
      return {};
    });
  }

  Result<std::vector<std::string>> ListConnections() override {
    return Guard([&]() -> Result<std::vector<std::string>> {
      auto call = Settings().createMethodCall(NM_SETTINGS_IFACE, "ListConnections");
      auto reply = Send(Settings(), call);
      auto paths = Read<std::vector<sdbus::ObjectPath>>(reply);
      return std::vector<std::string>(paths.begin(), paths.end());
    });
  }

  // Profiles and devices get a proxy for the one call only, as their paths come and go; just the
  // two fixed objects keep theirs.
  Result<NmSettings> GetSettings(const std::string& connection) override {
    return Guard([&]() -> Result<NmSettings> {
      auto proxy = Object(connection);
      auto call = proxy->createMethodCall(NM_CONNECTION_IFACE, "GetSettings");
      auto reply = Send(*proxy, call);
      return ReadSettings(reply);
    });
  }

  // The reply is the object path of the new profile, which later Update, Delete and Activate calls
  // need.
  Result<std::string> AddConnection(const NmSettings& settings) override {
    return Guard([&]() -> Result<std::string> {
      auto call = Settings().createMethodCall(NM_SETTINGS_IFACE, "AddConnection");
      AppendSettings(call, settings);
      auto reply = Send(Settings(), call);
      return std::string(Read<sdbus::ObjectPath>(reply));
    });
  }

  // NetworkManager replaces the whole profile with what is sent, so settings has to be complete: a
  // key that is left out is lost, not kept.
  Result<void> UpdateConnection(const std::string& connection, const NmSettings& settings) override {
    return Guard([&]() -> Result<void> {
      auto proxy = Object(connection);
      auto call = proxy->createMethodCall(NM_CONNECTION_IFACE, "Update");
      AppendSettings(call, settings);
      (void)Send(*proxy, call);
      return {};
    });
  }

  Result<void> DeleteConnection(const std::string& connection) override {
    return Guard([&]() -> Result<void> {
      auto proxy = Object(connection);
      auto call = proxy->createMethodCall(NM_CONNECTION_IFACE, "Delete");
      (void)Send(*proxy, call);
      return {};
    });
  }

  Result<std::string> GetDeviceByIpIface(const std::string& iface) override {
    return Guard([&]() -> Result<std::string> {
      auto call = Manager().createMethodCall(NM_IFACE, "GetDeviceByIpIface");
      call << iface;
      auto reply = Send(Manager(), call);
      return std::string(Read<sdbus::ObjectPath>(reply));
    });
  }

  Result<std::string> ActivateConnection(const std::string& connection, const std::string& device,
                                         const std::string& specific_object) override {
    return Guard([&]() -> Result<std::string> {
      auto call = Manager().createMethodCall(NM_IFACE, "ActivateConnection");
      // The method takes three object paths. A plain std::string would be sent as type "s" and not
      // match its signature.
      call << sdbus::ObjectPath(connection) << sdbus::ObjectPath(device) << sdbus::ObjectPath(specific_object);
      auto reply = Send(Manager(), call);
      return std::string(Read<sdbus::ObjectPath>(reply));
    });
  }

  Result<void> DisconnectDevice(const std::string& device) override {
    return Guard([&]() -> Result<void> {
      auto proxy = Object(device);
      auto call = proxy->createMethodCall(NM_DEVICE_IFACE, "Disconnect");
      (void)Send(*proxy, call);
      return {};
    });
  }

  Result<void> DeleteDevice(const std::string& device) override {
    return Guard([&]() -> Result<void> {
      auto proxy = Object(device);
      auto call = proxy->createMethodCall(NM_DEVICE_IFACE, "Delete");
      (void)Send(*proxy, call);
      return {};
    });
  }

 private:
  // The one way a call leaves this bus: with the time-out.
  sdbus::MethodReply Send(sdbus::IProxy& proxy, const sdbus::MethodCall& call) {
    return proxy.callMethod(call, timeoutUsec_);
  }
  // The accessors throw when the matching Open call has not succeeded. They are used inside Guard,
  // so the caller gets an error value and no null proxy is followed.
  sdbus::IProxy& Settings() {
    if (!settings_) throw std::runtime_error("settings object not open");
    return *settings_;
  }
  sdbus::IProxy& Manager() {
    if (!manager_) throw std::runtime_error("NetworkManager object not open");
    return *manager_;
  }
  std::unique_ptr<sdbus::IProxy> Object(const std::string& path) {
    if (!conn_) throw std::runtime_error("not connected to the system bus");
    return sdbus::createProxy(*conn_, NM_SERVICE, path);
  }

  Connector connect_;
  uint64_t timeoutUsec_;
  // Both proxies refer to this connection. Members are destroyed in reverse order, so it must stay
  // declared before them.
  std::unique_ptr<sdbus::IConnection> conn_;
  std::unique_ptr<sdbus::IProxy> settings_;
  std::unique_ptr<sdbus::IProxy> manager_;
};

}  // namespace

std::shared_ptr<NmBus> NewSystemNmBus() {
  return std::make_shared<SdbusNmBus>([] { return sdbus::createSystemBusConnection(); }, NM_CALL_TIMEOUT);
}

std::shared_ptr<NmBus> NewNmBusAt(const std::string& address, std::chrono::microseconds timeout) {
  // The address is captured by value because the connector runs only when an Open method is
  // called, after this function has returned.
  return std::make_shared<SdbusNmBus>([address] { return sdbus::createSessionBusConnectionWithAddress(address); },
                                      timeout);
}

// ---------------------------------------------------------------------------
// The wrapper

std::string ConnectionProfileName(const std::string& device) { return "zn-net-" + device; }

namespace {

std::string NewTimeUUID() {
  uuid_t u;
  uuid_generate_time(u);
  // The text form of a UUID has 36 characters, plus the closing zero.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

// Four address octets as the unsigned number whose memory holds them in
// network order (NetworkManager's form of IPv4 addresses).
uint32_t IPv4Number(const IPBytes& ip) {
  IPBytes v4 = statetree::IPTo4(ip);
  uint32_t n = 0;
  if (v4.size() == 4) std::memcpy(&n, v4.data(), 4);
  return n;
}

// The 16-octet form of an address (IPv4 becomes its IPv4-mapped form).
std::vector<uint8_t> IPv6Octets(const IPBytes& ip) {
  if (ip.size() == 16) return ip;
  if (ip.size() == 4) {
    std::vector<uint8_t> out(10, 0);
    out.insert(out.end(), {0xff, 0xff});
    out.insert(out.end(), ip.begin(), ip.end());
    return out;
  }
  return {};
}

// The "ipv4" "addresses" list with a triple in first place: the present
// list when its first entry is a triple, else a new list [[0, 0, 0]].
std::vector<std::vector<uint32_t>> IPv4Triples(const NmSection& ipv4) {
  auto it = ipv4.find("addresses");
  if (it != ipv4.end()) {
    auto lists = it->second.AsUInt32Lists();
    // Only the first entry is checked, as it is the only one the callers change. The others are
    // passed on as they are.
    if (lists && !lists->empty() && lists->front().size() == 3) return *lists;
  }
  return {{0, 0, 0}};
}

// The "ipv6" "addresses" list with at least one entry.
std::vector<DbusIPv6Address> IPv6Entries(const NmSection& ipv6) {
  auto it = ipv6.find("addresses");
  if (it != ipv6.end()) {
    auto addrs = IPv6AddressesOf(it->second);
    if (addrs && !addrs->empty()) return *addrs;
  }
  // The callers write to element 0, so an absent, unreadable or empty list is replaced by one
  // default entry.
  return {DbusIPv6Address{}};
}

// The id is also the key in connsCache_, so Load finds these profiles again after a restart. Each
// call makes a new UUID, so a profile that is created anew gets a new identity. Both IP families
// start switched off until UpdateIPMethod or UpdateIPStatic sets them.
NmSettings NewProfileSettings(const std::string& device, const char* type) {
  NmSettings s;
  s["connection"] = {
      {"id", NmValue::String(ConnectionProfileName(device))},
      {"type", NmValue::String(type)},
      {"uuid", NmValue::String(NewTimeUUID())},
      {"interface-name", NmValue::String(device)},
      {"autoconnect", NmValue::Bool(true)},
  };
  s["802-3-ethernet"] = {};
  s["ipv4"] = {{"method", NmValue::String("disabled")}};
  s["ipv6"] = {{"method", NmValue::String("ignore")}};
  return s;
}

}  // namespace

NetworkManagerWrapper::NetworkManagerWrapper(std::shared_ptr<NmBus> bus, std::shared_ptr<util::Clock> clock)
    : bus_(std::move(bus)), clock_(std::move(clock)) {}

// Only a failure to open an object or to list the profiles is an error. A single profile that
// can't be read, or has no text id, is left out of the cache. Profiles not made by this class are
// cached too, under their own id.
Result<void> NetworkManagerWrapper::Load() {
  if (auto r = bus_->OpenSettings(); !r) {
    return Fail("can not init the network manager wrapper, new setings: " + r.error().text);
  }
  auto paths = bus_->ListConnections();
  if (!paths) return Fail("can not init the network manager wrapper, list connections: " + paths.error().text);
  for (const auto& path : *paths) {
    auto settings = bus_->GetSettings(path);
    if (!settings) {
      log_.Debugf("skip connection profile {}: {}", path, settings.error().text);
      // A profile may be deleted between the listing and this read, so one failure must not stop
      // the loading of the rest.
      continue;
    }
    auto conn = settings->find("connection");
    if (conn == settings->end()) continue;
    auto id = conn->second.find("id");
    if (id == conn->second.end() || !id->second.AsString()) continue;
    // This has to be a copy taken now: id points into settings, which is moved into the cache
    // below.
    std::string name = *id->second.AsString();
    // Done before caching, so that the update methods find IPv6 addresses in the one form they can
    // read.
    if (auto ipv6 = settings->find("ipv6"); ipv6 != settings->end()) FixIPv6Addresses(ipv6->second);
    // If two profiles share an id, the one listed later replaces the earlier in the cache.
    connsCache_[name] = ConnectionCache{path, std::move(*settings)};
  }
  if (auto r = bus_->OpenManager(); !r) {
    return Fail("can not init the network manager wrapper, create NetworkManager error: " + r.error().text);
  }
  return {};
}

Result<std::unique_ptr<NetworkManagerWrapper>> NewNetworkManagerWapper(std::shared_ptr<NmBus> bus,
                                                                       std::shared_ptr<util::Clock> clock) {
  auto w = std::make_unique<NetworkManagerWrapper>(std::move(bus), std::move(clock));
  if (auto r = w->Load(); !r) return std::unexpected(r.error());
  return w;
}

Result<std::unique_ptr<NetworkManagerWrapper>> NewNetworkManagerWapper() {
  return NewNetworkManagerWapper(NewSystemNmBus());
}

// The result points into connsCache_, so that callers can edit the settings in place. It must not
// be kept across a call that can erase the entry, such as Create, Commit or
// DeleteConnectionProfile.
Result<ConnectionCache*> NetworkManagerWrapper::Cached(const std::string& device) {
  std::string profile = ConnectionProfileName(device);
  auto it = connsCache_.find(profile);
  if (it == connsCache_.end()) return Fail("can not found connection profile: " + profile);
  return &it->second;
}

// Callers have already edited cache.Settings; this only sends them. While the profile is held
// nothing is sent and success is returned, so a bus error for that change shows up at Commit.
Result<void> NetworkManagerWrapper::Update(const std::string& profile, ConnectionCache& cache) {
  if (auto h = held_.find(profile); h != held_.end()) {
    h->second.dirty = true;
    return {};
  }
  auto r = bus_->UpdateConnection(cache.Connection, cache.Settings);
  if (!r) log_.Errorf("Can not update connection profile {}, {}", profile, r.error().text);
  return r;
}

// Replaces a profile of the same name: the old one is deleted first, in NetworkManager at once
// even under Hold. Only the adding of the new one waits for Commit.
Result<void> NetworkManagerWrapper::Create(const std::string& device, NmSettings settings) {
  std::string profile = ConnectionProfileName(device);
  (void)DeleteConnectionProfile(profile);
  if (auto h = held_.find(profile); h != held_.end()) {
    // Set after the deletion above, because deleting a profile that was never sent resets these
    // marks. The empty path says that NetworkManager does not know the profile yet; Commit fills
    // it in.
    h->second.add = true;
    connsCache_[profile] = ConnectionCache{"", std::move(settings)};
    return {};
  }
  auto path = bus_->AddConnection(settings);
  if (!path) return std::unexpected(path.error());
  connsCache_[profile] = ConnectionCache{*path, std::move(settings)};
  return {};
}

Result<void> NetworkManagerWrapper::CreateEthernet(const std::string& device) {
  log_.Infof("Create ethernet device: {}", device);
  return Create(device, NewProfileSettings(device, "802-3-ethernet"));
}

Result<void> NetworkManagerWrapper::CreateVlan(const std::string& device, const std::string& parent, int vlan_id,
                                               const HardwareAddr& mac) {
  log_.Infof("Create vlan device: {}", device);
  NmSettings s = NewProfileSettings(device, "vlan");
  // With an empty address the key is left out, so the profile asks for no particular MAC.
  if (!mac.empty()) s["802-3-ethernet"]["cloned-mac-address"] = NmValue::Bytes(mac);
  s["vlan"] = {
      {"parent", NmValue::String(parent)},
      {"id", NmValue::UInt32(static_cast<uint32_t>(vlan_id))},
      {"flags", NmValue::UInt32(1)},
  };
  return Create(device, std::move(s));
}

Result<void> NetworkManagerWrapper::CreateMacVlan(const std::string& device, const std::string& parent,
                                                  const HardwareAddr& mac) {
  log_.Infof("Create macvlan device: {}", device);
  NmSettings s = NewProfileSettings(device, "macvlan");
  if (!mac.empty()) s["802-3-ethernet"]["cloned-mac-address"] = NmValue::Bytes(mac);
  s["macvlan"] = {
      {"parent", NmValue::String(parent)},
      {"mode", NmValue::UInt32(3)},
  };
  return Create(device, std::move(s));
}

// Unlike the IP sections, a missing "802-3-ethernet" section is created by the index operator and
// is not an error.
Result<void> NetworkManagerWrapper::UpdateMacAddress(const std::string& device, const HardwareAddr& mac) {
  log_.Infof("Setup device [{}] MAC: {}", device, statetree::MacString(mac));
  auto cache = Cached(device);
  if (!cache) return std::unexpected(cache.error());
  (*cache)->Settings["802-3-ethernet"]["cloned-mac-address"] = NmValue::Bytes(mac);
  return Update(ConnectionProfileName(device), **cache);
}

// Sets the first address of the profile and switches its method to manual. The gateway in that
// first entry and all further entries are kept, so UpdateGateway may run before or after this call
// once the method is manual.
Result<void> NetworkManagerWrapper::UpdateIPStatic(const std::string& device, const IPAddress& address,
                                                   int version) {
  log_.Infof("Setup IPv{} Static Address on device [{}]: {}", version, device, address.String());
  auto cache = Cached(device);
  if (!cache) return std::unexpected(cache.error());
  NmSettings& s = (*cache)->Settings;
  if (version == 4) {
    auto sec = s.find("ipv4");
    if (sec == s.end()) return Fail("can not get ipv4 connection settings");
    sec->second["method"] = NmValue::String("manual");
    auto triples = IPv4Triples(sec->second);
    bool has_v4 = !statetree::IPTo4(address.Ip).empty();
    triples[0][0] = has_v4 ? IPv4Number(address.Ip) : 0;
    triples[0][1] = has_v4 ? static_cast<uint32_t>(statetree::PrefixLength(address.Mask)) : 0;
    sec->second["addresses"] = NmValue::UInt32Lists(triples);
    // "address-data" describes the same addresses in another form. Left in place it would still
    // carry the old address and contradict the new list.
    sec->second.erase("address-data");
  } else if (version == 6) {
    auto sec = s.find("ipv6");
    if (sec == s.end()) return Fail("can not get ipv6 connection settings");
    sec->second["method"] = NmValue::String("manual");
    auto addrs = IPv6Entries(sec->second);
    addrs[0].IPv6 = IPv6Octets(address.Ip);
    addrs[0].Prefix = static_cast<uint32_t>(statetree::PrefixLength(address.Mask));
    sec->second["addresses"] = IPv6AddressesValue(addrs);
    sec->second.erase("address-data");
  } else {
    return Fail("bad ip version");
  }
  return Update(ConnectionProfileName(device), **cache);
}

Result<void> NetworkManagerWrapper::UpdateIPMethod(const std::string& device, IPGetMethod method, int version) {
  log_.Infof("Setup IPv{} Get IP Method on device [{}]: {}", version, device, statetree::IPGetMethodString(method));
  auto cache = Cached(device);
  if (!cache) return std::unexpected(cache.error());
  NmSettings& s = (*cache)->Settings;
  auto sec = s.find(version == 6 ? "ipv6" : "ipv4");
  if (sec == s.end()) return Fail("can not get ip section settings");
  NmSection& ip = sec->second;
  // These keys belong to a static setup. Left behind, they would stay in the profile beside a
  // method that does not use them, and an old address would make HasStaticAddress true.
  auto drop_addresses = [&] {
    ip.erase("addresses");
    ip.erase("address-data");
    ip.erase("gateway");
  };
  switch (method) {
    case statetree::IPGET_NONE:
      ip["method"] = NmValue::String(version == 6 ? "ignore" : "disabled");
      drop_addresses();
      break;
    // Keeps the addresses that are there; UpdateIPStatic supplies the address itself, and in
    // either order the profile ends up the same.
    case statetree::IPGET_STATIC:
      ip["method"] = NmValue::String("manual");
      break;
    case statetree::IPGET_DHCP:
      ip["method"] = NmValue::String("auto");
      drop_addresses();
      break;
    // Other methods leave the section as it was, yet the profile is still sent or marked below.
    default:
      break;
  }
  return Update(ConnectionProfileName(device), **cache);
}

namespace {

// An empty list counts as all zero too, so an IPv6 entry without octets is no address.
bool AllZero(const std::vector<uint8_t>& octets) {
  return std::all_of(octets.begin(), octets.end(), [](uint8_t b) { return b == 0; });
}

// Whether the first "addresses" entry of a section holds a real address.
// NetworkManager reports a profile without static addresses as an empty
// list, and an entry written only to carry a gateway has address 0: both
// count as none.
bool HasStaticAddress(const NmSection& ip, int version) {
  // For example {{167880896, 24, 0}} counts as an address, while {{0, 0, 16885952}}, which carries
  // only a gateway, does not.
  auto it = ip.find("addresses");
  if (it == ip.end()) return false;
  if (version == 4) {
    auto lists = it->second.AsUInt32Lists();
    return lists && !lists->empty() && !lists->front().empty() && lists->front()[0] != 0;
  }
  auto addrs = IPv6AddressesOf(it->second);
  return addrs && !addrs->empty() && !AllZero(addrs->front().IPv6);
}

// Whether a gateway can ride on the first address entry of this section:
// the addresses are static, or there is a static address beside the
// automatic ones. Any other profile (DHCP, disabled, ignored) holds no
// gateway: NetworkManager takes a gateway only together with an address,
// and an all-zero address entry beside a lease keeps it from ever finishing
// the activation.
bool TakesGatewayEntry(const NmSection& ip, int version) {
  // A manual profile qualifies even before it has an address, which lets the gateway be set first
  // and the address be filled in by UpdateIPStatic.
  auto m = ip.find("method");
  if (m != ip.end() && m->second.AsString().value_or("") == "manual") return true;
  return HasStaticAddress(ip, version);
}

// A section that holds no gateway: only the route metric, and no address
// entry without an address nor a gateway of its own, exactly as a new
// profile of that method is written.
void MetricOnly(NmSection& ip, int version, int metric) {
  // A zero entry that an earlier call wrote to carry a gateway is removed here, while a real
  // static address stays.
  if (!HasStaticAddress(ip, version)) ip.erase("addresses");
  ip.erase("address-data");
  ip.erase("gateway");
  ip["route-metric"] = NmValue::Int64(metric);
}

}  // namespace

// Stores the gateway in the first address entry, and the metric in a key of its own. Where the
// section can't carry a gateway, the given one is dropped without an error and only the metric is
// set.
Result<void> NetworkManagerWrapper::UpdateGateway(const std::string& device, const IPBytes& gateway, int metric,
                                                  int version) {
  log_.Infof("Setup IPv{} Gateway on device [{}]: {}", version, device, statetree::IPString(gateway));
  auto cache = Cached(device);
  if (!cache) return std::unexpected(cache.error());
  NmSettings& s = (*cache)->Settings;
  if (version != 4 && version != 6) return Fail("bad ip version");
  auto sec = s.find(version == 4 ? "ipv4" : "ipv6");
  if (sec == s.end()) return Fail(version == 4 ? "can not get ipv4 connection settings" : "can not get ipv6 connection settings");
  NmSection& ip = sec->second;
  if (!TakesGatewayEntry(ip, version)) {
    MetricOnly(ip, version, metric);
  } else if (version == 4) {
    auto triples = IPv4Triples(ip);
    triples[0][2] = IPv4Number(gateway);
    ip["addresses"] = NmValue::UInt32Lists(triples);
    ip.erase("address-data");
    ip["route-metric"] = NmValue::Int64(metric);
  } else {
    auto addrs = IPv6Entries(ip);
    addrs[0].GWv6 = gateway;
    ip["addresses"] = IPv6AddressesValue(addrs);
    ip.erase("address-data");
    ip["route-metric"] = NmValue::Int64(metric);
  }
  return Update(ConnectionProfileName(device), **cache);
}

// Answers from the cache and not from NetworkManager, so a change made under Hold already shows
// before Commit. A missing profile, section or key, or a method word not listed here, gives
// IPGET_UNSPEC.
IPGetMethod NetworkManagerWrapper::GetIPMethod(const std::string& device, int version) const {
  std::string profile = ConnectionProfileName(device);
  auto it = connsCache_.find(profile);
  if (it == connsCache_.end()) {
    log_.Errorf("get ip method failed, can not find profile: {}", profile);
    return statetree::IPGET_UNSPEC;
  }
  const NmSettings& s = it->second.Settings;
  auto sec = s.find(version == 6 ? "ipv6" : "ipv4");
  if (sec == s.end()) return statetree::IPGET_UNSPEC;
  auto m = sec->second.find("method");
  if (m == sec->second.end()) return statetree::IPGET_UNSPEC;
  std::string word = m->second.AsString().value_or("");
  if (word == "disabled") return statetree::IPGET_NONE;
  if (word == "manual") return statetree::IPGET_STATIC;
  if (word == "auto") return statetree::IPGET_DHCP;
  return statetree::IPGET_UNSPEC;
}

// The path is asked for at each use and not cached, because a device that was removed and made
// again gets another object.
Result<std::string> NetworkManagerWrapper::DeviceObject(const std::string& device) const {
  auto dev = bus_->GetDeviceByIpIface(device);
  if (!dev) return Fail("can not activate device: " + dev.error().text);
  return dev;
}

// The profile must have been sent before: one created under Hold has an empty path until Commit.
Result<void> NetworkManagerWrapper::DeviceUp(const std::string& device) {
  log_.Infof("UP device: {}", device);
  auto cache = Cached(device);
  if (!cache) return std::unexpected(cache.error());
  auto dev = DeviceObject(device);
  if (!dev) return std::unexpected(dev.error());
  // The reply names the activation that has begun. It may still be running, or fail later, so
  // success here does not mean that the device is up.
  auto active = bus_->ActivateConnection((*cache)->Connection, *dev, "/");
  if (!active) return Fail("can not activate device: " + active.error().text);
  return {};
}

// Disconnects the device only; its profile stays in NetworkManager and in the cache, so DeviceUp
// can bring it back.
Result<void> NetworkManagerWrapper::DeviceDown(const std::string& device) {
  log_.Infof("Down device: {}", device);
  auto dev = DeviceObject(device);
  if (!dev) return std::unexpected(dev.error());
  if (auto r = bus_->DisconnectDevice(*dev); !r) return Fail("can not down device: " + r.error().text);
  return {};
}

// The device goes first. If that fails the profile is still there and the call can be repeated;
// once the device is gone, a failure to delete the profile is not reported.
Result<void> NetworkManagerWrapper::RemoveDevice(const std::string& device) {
  log_.Infof("Remove device: {}", device);
  auto dev = DeviceObject(device);
  if (!dev) return std::unexpected(dev.error());
  if (auto r = bus_->DeleteDevice(*dev); !r) return Fail("can not down device: " + r.error().text);
  (void)DeleteConnectionProfile(ConnectionProfileName(device));
  return {};
}

Result<void> NetworkManagerWrapper::DeleteConnectionProfile(const std::string& profile) {
  auto it = connsCache_.find(profile);
  // A profile that is not in the cache counts as deleted, so callers such as Create need not check
  // first.
  if (it == connsCache_.end()) return {};
  if (auto h = held_.find(profile); h != held_.end() && h->second.add) {
    // Never sent: nothing to delete in NetworkManager.
    h->second = {};
    connsCache_.erase(it);
    return {};
  }
  // On failure the cache entry stays, because NetworkManager still has the profile and its path is
  // needed for another try.
  if (auto r = bus_->DeleteConnection(it->second.Connection); !r) return r;
  connsCache_.erase(it);
  return {};
}

// May be called before the profile exists. A second Hold keeps the marks already set and does not
// nest: one Commit ends it.
void NetworkManagerWrapper::Hold(const std::string& device) { held_.try_emplace(ConnectionProfileName(device)); }

// Sends what gathered since Hold. Hold, CreateVlan, UpdateIPMethod, UpdateIPStatic and Commit lead
// to one AddConnection with the final settings. Without a Hold, or without changes, it does
// nothing and succeeds.
Result<void> NetworkManagerWrapper::Commit(const std::string& device) {
  std::string profile = ConnectionProfileName(device);
  auto h = held_.find(profile);
  if (h == held_.end()) return {};
  const Held held = h->second;
  // The hold has to end before Update is called below, which would otherwise only mark the profile
  // again and send nothing. The marks are copied first, as erasing destroys them.
  held_.erase(h);
  auto it = connsCache_.find(profile);
  // The profile was deleted while it was held, so nothing is left to send.
  if (it == connsCache_.end()) return {};
  // Checked before dirty: a new profile that was also edited is marked both ways, and adding it
  // already sends the edits.
  if (held.add) {
    auto path = bus_->AddConnection(it->second.Settings);
    if (!path) {
      // NetworkManager has no such profile, so the entry must go, or later calls would use its
      // empty path.
      connsCache_.erase(it);
      return std::unexpected(path.error());
    }
    it->second.Connection = *path;
    return {};
  }
  if (held.dirty) return Update(profile, it->second);
  return {};
}

// Takes the profile name as ConnectionProfileName gives it, not the device name. A profile that is
// held and not yet sent counts as present.
bool NetworkManagerWrapper::HasConnectionProfile(const std::string& profile) const {
  return connsCache_.contains(profile);
}

}  // namespace qel::hostnet
