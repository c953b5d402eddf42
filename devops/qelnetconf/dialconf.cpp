/*
 * Edits a JSON array of PPPoE dial entries from the command line. Run turns the arguments into an
 * Invocation, answers help and version requests itself and passes the rest to Execute, which reads
 * the whole file, works on the list in memory and, for update and delete, writes it back. Entries
 * stay ordered JSON throughout, so keys the tool does not know survive an edit; DialConfig is just
 * a view for reading them. Errors travel up as Result values to Run, which prints them and returns
 * 1.
 */
#include "qelnetconf/dialconf.h"
#include "util/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "util/json.h"

#include "netconf/config.h"
#include "util/io.h"

namespace qel::qelnetconf {
namespace {

enum class Kind { Text, Int, Bool };

// The name is the spelling written back to the file; input may use any letter case.
struct Key {
  const char* name;
  Kind kind;
};

// The known keys, in the order a new entry is written.
constexpr Key kKeys[] = {
    {"cardName", Kind::Text}, {"number", Kind::Int},      {"vlanID", Kind::Text},  {"mac", Kind::Text},
    {"v4Proto", Kind::Text},  {"v6Proto", Kind::Text},    {"enableV6", Kind::Int}, {"account", Kind::Text},
    {"password", Kind::Text}, {"pppoeAC", Kind::Text},    {"pppoeService", Kind::Text},
    {"disabled", Kind::Bool},
};

using util::EqualFold;

// The pointer refers to the static table and stays valid; null means the key is unknown, which
// callers treat as data to keep and not as an error.
const Key* FindKey(std::string_view name) {
  for (const auto& k : kKeys) {
    if (EqualFold(name, k.name)) return &k;
  }
  return nullptr;
}

const char* TypeWord(const ordered_json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// A null value passes for every kind and later reads as empty, 0 or false. The message names the
// key and the types but never the value, which may be a password.
Result<> CheckType(const Key& k, const ordered_json& v) {
  if (v.is_null()) return {};
  bool ok = k.kind == Kind::Text ? v.is_string() : k.kind == Kind::Bool ? v.is_boolean() : v.is_number_integer();
  // The JSON library also counts unsigned numbers as integers. 9223372036854775808 is one above
  // INT64_MAX and would change its value when Int reads it as int64_t, so it is refused here.
  if (ok && v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) ok = false;
  if (ok) return {};
  return Fail(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", TypeWord(v), k.name,
                          k.kind == Kind::Text ? "string" : k.kind == Kind::Int ? "int" : "bool"));
}

// Rebuilds an entry with the known keys in their table spelling, so that later lookups can match
// exactly: "CARDNAME" becomes "cardName". If an entry has two spellings of one key, the later
// value wins at the position of the first. A null entry stays null and keeps its place in the
// list.
Result<ordered_json> NormaliseEntry(const ordered_json& e) {
  if (e.is_null()) return e;
  if (!e.is_object()) return Fail(fmt::format("json: cannot unmarshal {} into dial config", TypeWord(e)));
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : e.items()) {
    const Key* k = FindKey(name);
    if (k == nullptr) {
      out[name] = value;
      continue;
    }
    if (auto r = CheckType(*k, value); !r) return std::unexpected(r.error());
    out[k->name] = value;
  }
  return out;
}

// Text, Int and Flag give empty, 0 and false for a null entry, a missing key or a value of another
// type, so callers need no checks of their own.
std::string Text(const ordered_json& e, const char* key) {
  if (!e.is_object()) return "";
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t Int(const ordered_json& e, const char* key) {
  if (!e.is_object()) return 0;
  auto it = e.find(key);
  return it != e.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool Flag(const ordered_json& e, const char* key) {
  if (!e.is_object()) return false;
  auto it = e.find(key);
  return it != e.end() && it->is_boolean() && it->get<bool>();
}

// Text of blanks alone gives an empty string. For " eth0\n" the first kept index is 1 and the last
// 4, so four characters remain.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

// ---- command line ---------------------------------------------------------

struct FlagDef {
  std::vector<std::string> names;  // first is the long name
  bool boolean = false;
  const char* usage = "";
};

struct CommandDef {
  std::string name;
  std::string alias;
  const char* usage;
  std::vector<FlagDef> flags;
  // Long names, since Execute looks them up in Invocation::given, which records flags by their
  // long name.
  std::vector<std::string> required;
};

// Stands apart from the command tables because it is accepted both before and after the command
// name. ParseArgs recognises it by its address, so it must stay a single object and not be copied
// into a command's list.
const FlagDef kConfigFlag{{"config-file"}, false, "path of the line configuration file"};

// Built on first use and kept until the program ends. Invocation::command points into this vector,
// so it must not change after that.
const std::vector<CommandDef>& Commands() {
  static const std::vector<CommandDef> commands = {
      {"update", "u", "add or change the dial entry of a card and account",
       {{{"nic", "n"}, false, "network card (required)"},
        {{"account", "a"}, false, "PPPoE account (required)"},
        {{"password", "p"}, false, "PPPoE password"},
        {{"vlan"}, false, "VLAN id"},
        {{"ac"}, false, "PPPoE access concentrator name"},
        {{"service"}, false, "PPPoE service name"}},
       {"nic", "account"}},
      {"delete", "d", "delete dial entries",
       {{{"nic", "n"}, false, "network card"},
        {{"account", "a"}, false, "PPPoE account"},
        {{"all"}, true, "delete every entry"}},
       {}},
      {"show", "s", "list dial entries", {{{"nic", "n"}, false, "network card"}}, {}},
  };
  return commands;
}

// For names {"nic", "n"} this gives "--nic, -n value": one-letter names get a single dash, and
// "value" marks flags that take one.
std::string FlagNames(const FlagDef& f) {
  std::string out;
  for (const auto& n : f.names) {
    if (!out.empty()) out += ", ";
    out += (n.size() == 1 ? "-" : "--") + n;
  }
  return out + (f.boolean ? "" : " value");
}

std::string AppHelp() {
  std::string out =
      "NAME:\n   qelnetconf - edit the PPPoE dial entries of the line configuration file\n\n"
      "USAGE:\n   qelnetconf [global options] command [command options]\n\n"
      "VERSION:\n   " + std::string(VERSION) + "\n\nCOMMANDS:\n";
  for (const auto& c : Commands()) out += fmt::format("   {}, {}\t{}\n", c.name, c.alias, c.usage);
  out += "   help, h\tshow help\n\nGLOBAL OPTIONS:\n";
  out += fmt::format("   --config-file value\t{} (default: \"{}\")\n", kConfigFlag.usage, DEFAULT_CONFIG_FILE);
  out += "   --help, -h\tshow help\n   --version, -v\tprint the version\n";
  return out;
}

std::string CommandHelp(const CommandDef& c) {
  std::string out = fmt::format("NAME:\n   qelnetconf {} - {}\n\nUSAGE:\n   qelnetconf {} [command options]\n\nOPTIONS:\n",
                                c.name, c.usage, c.name);
  for (const auto& f : c.flags) out += fmt::format("   {}\t{}\n", FlagNames(f), f.usage);
  out += "   --help, -h\tshow help\n";
  return out;
}

// Accepts exactly these spellings; "yes" or "tRUE" is an error.
Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(fmt::format("invalid boolean value \"{}\"", s));
}

struct Invocation {
  bool help = false;
  bool version = false;
  const CommandDef* command = nullptr;
  std::string configFile = DEFAULT_CONFIG_FILE;
  std::map<std::string, std::string> values;  // by long name, text values trimmed
  std::set<std::string> given;
};

// Flags are written with one or two dashes, with their value after "=" or
// as the next argument; a boolean flag is given bare.
Result<Invocation> ParseArgs(const std::vector<std::string>& args) {
  Invocation inv;
  size_t i = 0;
  // Runs twice over the same position i: first without definitions, for the global flags up to the
  // command name, then with the flags of the chosen command. The second pass continues where the
  // first stopped.
  auto parseFlags = [&](const std::vector<FlagDef>& defs) -> Result<> {
    while (i < args.size()) {
      const std::string& tok = args[i];
      // Everything after "--" is skipped. Before a command name this leaves no command, and Run
      // then prints the general help.
      if (tok == "--") {
        i = args.size();
        break;
      }
      if (tok.size() < 2 || tok[0] != '-') {
        if (inv.command == nullptr) break;  // the command name
        ++i;                                // stray arguments of a command are ignored
        continue;
      }
      ++i;
      std::string body = tok.substr(tok[1] == '-' ? 2 : 1);
      if (body.empty() || body[0] == '-' || body[0] == '=') return Fail("bad flag syntax: " + tok);
      std::optional<std::string> value;
      // Splits at the first "=", so "--password=a=b" gives the value "a=b".
      if (auto eq = body.find('='); eq != std::string::npos) {
        value = body.substr(eq + 1);
        body.resize(eq);
      }
      if (body == "h" || body == "help") {
        inv.help = true;
        continue;
      }
      // Only a global flag: after a command name, -v is looked up among that command's flags and
      // fails as undefined.
      if (inv.command == nullptr && (body == "v" || body == "version")) {
        inv.version = true;
        continue;
      }
      const FlagDef* def = nullptr;
      for (const auto& f : defs) {
        for (const auto& n : f.names) {
          if (n == body) def = &f;
        }
      }
      if (def == nullptr && body == "config-file") def = &kConfigFlag;
      if (def == nullptr) return Fail("flag provided but not defined: -" + body);
      std::string v;
      if (def->boolean) {
        bool on = true;
        if (value) {
          auto b = ParseBool(*value);
          if (!b) return Fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, body));
          on = *b;
        }
        v = on ? "true" : "false";
      } else if (value) {
        v = *value;
      } else {
        // The next argument is taken whatever it looks like, so a value may itself begin with a
        // dash: "-p -x" stores "-x".
        if (i >= args.size()) return Fail("flag needs an argument: -" + body);
        v = args[i++];
      }
      if (def == &kConfigFlag) {
        inv.configFile = v;
      } else {
        // Stored under the long name, so -n and --nic fill the same slot and the later one wins.
        inv.values[def->names[0]] = TrimSpace(v);
        inv.given.insert(def->names[0]);
      }
    }
    return {};
  };

  if (auto r = parseFlags({}); !r) return std::unexpected(r.error());
  if (inv.help || inv.version || i >= args.size()) return inv;
  const std::string& name = args[i++];
  if (name == "help" || name == "h") {
    inv.help = true;
    // "help update" selects the command whose help is shown, but nothing is executed because
    // inv.help is set.
    if (i < args.size()) {
      for (const auto& c : Commands()) {
        if (args[i] == c.name || args[i] == c.alias) inv.command = &c;
      }
      if (inv.command == nullptr) return Fail("No help topic for '" + args[i] + "'");
    }
    return inv;
  }
  for (const auto& c : Commands()) {
    if (name == c.name || name == c.alias) inv.command = &c;
  }
  if (inv.command == nullptr) return Fail("No help topic for '" + name + "'");
  if (auto r = parseFlags(inv.command->flags); !r) return std::unexpected(r.error());
  return inv;
}

// ---- file -------------------------------------------------------------------

// The file's entries; nullopt when the file does not exist.
Result<std::optional<ordered_json>> ReadEntries(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as a missing file. Other failures are left for ReadFile to report; treating
  // them as missing would let an update start from an empty list and replace the existing entries.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<ordered_json>{};
  auto text = util::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto entries = ParseDialEntries(*text);
  if (!entries) return std::unexpected(entries.error());
  return std::optional<ordered_json>(std::move(*entries));
}

// Invalid UTF-8, which a command-line value can carry, is written as the replacement character;
// the default handler would throw instead. Mode 0600 keeps the stored passwords from other users.
Result<> WriteEntries(const std::string& path, const ordered_json& entries) {
  return util::WriteFileAtomic(path, entries.dump(-1, ' ', false, ordered_json::error_handler_t::replace), 0600);
}

// Needs inv.command to be set, which Run checks first. Required flags are tested before the file
// is touched.
Result<> Execute(const Invocation& inv, std::ostream& out) {
  const std::string path = TrimSpace(inv.configFile);
  if (path.empty()) return Fail("missing config file");
  const CommandDef& cmd = *inv.command;
  std::vector<std::string> missing;
  for (const auto& r : cmd.required) {
    if (!inv.given.contains(r)) missing.push_back(r);
  }
  if (!missing.empty()) {
    return Fail(fmt::format("Required flag{} \"{}\" not set", missing.size() > 1 ? "s" : "",
                            fmt::join(missing, ", ")));
  }
  auto value = [&](const char* name) {
    auto it = inv.values.find(name);
    return it == inv.values.end() ? std::string() : it->second;
  };

  auto entries = ReadEntries(path);
  if (!entries) return std::unexpected(entries.error());
  // A file that does not exist shows as an empty list and counts as success.
  if (cmd.name == "show") {
    if (*entries) out << ShowEntries(**entries, value("nic"));
    return {};
  }
  if (cmd.name == "delete") {
    // Nothing to delete, so no file is created.
    if (!*entries) return {};
    DeleteEntries(**entries, value("nic"), value("account"), value("all") == "true");
    return WriteEntries(path, **entries);
  }
  // Update is the one command that starts a new file, from an empty list.
  ordered_json list = *entries ? std::move(**entries) : ordered_json::array();
  UpdateEntry(list, {value("nic"), value("account"), value("password"), value("vlan"), value("ac"),
                     value("service")});
  return WriteEntries(path, list);
}

}  // namespace

// One malformed entry fails the whole list, so an edit stops before writing and the file keeps its
// content. A document that is just null reads as an empty list.
Result<ordered_json> ParseDialEntries(std::string_view text) {
  // The daemon's parser: the whole text by its length, errors without any
  // of the text (it holds passwords).
  auto parsed = util::ParseJsonQuietly(text);
  if (!parsed) return std::unexpected(parsed.error());
  ordered_json doc = std::move(*parsed);
  if (doc.is_null()) return ordered_json::array();
  if (!doc.is_array()) return Fail(fmt::format("json: cannot unmarshal {} into dial config list", TypeWord(doc)));
  ordered_json out = ordered_json::array();
  for (const auto& e : doc) {
    auto n = NormaliseEntry(e);
    if (!n) return std::unexpected(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

// Looks keys up by exact spelling and so expects entries that went through NormaliseEntry;
// "CardName" would read as empty here.
DialConfig ReadDialConfig(const ordered_json& e) {
  DialConfig c;
  c.CardName = Text(e, "cardName");
  c.Number = Int(e, "number");
  c.VlanID = Text(e, "vlanID");
  c.Mac = Text(e, "mac");
  c.V4Proto = Text(e, "v4Proto");
  c.V6Proto = Text(e, "v6Proto");
  c.EnableV6 = Int(e, "enableV6");
  c.Account = Text(e, "account");
  c.Password = Text(e, "password");
  c.PppoeAC = Text(e, "pppoeAC");
  c.PppoeService = Text(e, "pppoeService");
  c.Disabled = Flag(e, "disabled");
  return c;
}

std::string ShowEntries(const ordered_json& entries, const std::string& nic) {
  std::string out;
  // Counts skipped entries too, so the printed number is the position in the file and not the
  // "number" key: with a filter matching only the second entry, the line starts with "2.".
  size_t pos = 0;
  for (const auto& e : entries) {
    ++pos;
    const DialConfig c = ReadDialConfig(e);
    if (!nic.empty() && c.CardName != nic) continue;
    // The stored password is never printed, only whether there is one.
    out += fmt::format("  {}. nic={};  account={};  password={};  vlan={}; pppoeAC={}\n", pos, c.CardName,
                       c.Account, c.Password.empty() ? "" : "***", c.VlanID, c.PppoeAC);
  }
  return out;
}

// Card and account narrow each other: given both, an entry must match both, while an empty one
// matches anything. The remaining entries keep their order.
void DeleteEntries(ordered_json& entries, const std::string& nic, const std::string& account, bool all) {
  auto selected = [&](const ordered_json& e) {
    if (all) return true;
    // Without this, a delete with no criteria would pass both tests below and select every entry.
    if (nic.empty() && account.empty()) return false;
    const DialConfig c = ReadDialConfig(e);
    if (!nic.empty() && c.CardName != nic) return false;
    if (!account.empty() && c.Account != account) return false;
    return true;
  };
  ordered_json kept = ordered_json::array();
  for (auto& e : entries) {
    if (!selected(e)) kept.push_back(std::move(e));
  }
  entries = std::move(kept);
}

// Finds the entry by card and account together, the last one if several match, or appends a new
// one with defaults. Password, VLAN, access concentrator and service are then set from args even
// when empty; the other keys of an existing entry stay as they were.
void UpdateEntry(ordered_json& entries, const UpdateArgs& args) {
  ordered_json* entry = nullptr;
  for (auto& e : entries) {
    const DialConfig c = ReadDialConfig(e);
    if (c.CardName == args.nic && c.Account == args.account) entry = &e;
  }
  if (entry == nullptr) {
    // The search for a free number starts at the entry count: with numbers 1, 5 and 3 in use it
    // tries 3, finds it taken and settles on 4.
    std::set<int64_t> used;
    for (const auto& e : entries) used.insert(ReadDialConfig(e).Number);
    // Line numbers start at 1: the daemon refuses 0.
    auto number = std::max<int64_t>(static_cast<int64_t>(entries.size()), 1);
    while (used.contains(number)) ++number;
    ordered_json e = ordered_json::object();
    e["cardName"] = args.nic;
    e["number"] = number;
    e["vlanID"] = "";
    e["mac"] = "";
    e["v4Proto"] = "dhcp";
    e["v6Proto"] = "dhcp";
    e["enableV6"] = 1;
    e["account"] = args.account;
    e["password"] = "";
    e["pppoeAC"] = "";
    e["pppoeService"] = "";
    e["disabled"] = false;
    entries.push_back(std::move(e));
    // Taken after push_back, which may move the array's elements.
    entry = &entries.back();
  }
  // A null entry reads as an empty card and account, so it can match when both arguments are
  // empty; it becomes an object here.
  if (entry->is_null()) *entry = ordered_json{{"cardName", args.nic}, {"account", args.account}};
  (*entry)["password"] = args.password;
  (*entry)["vlanID"] = args.vlan;
  (*entry)["pppoeAC"] = args.ac;
  (*entry)["pppoeService"] = args.service;
}

// Expects the arguments without the program name, because the first word that is not a flag is
// taken as the command. Returns 0 on success, help and version, and 1 after printing an error to
// err.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto inv = ParseArgs(args);
  if (!inv) {
    err << inv.error().text << "\n";
    return 1;
  }
  if (inv->version) {
    out << "qelnetconf version " << VERSION << "\n";
    return 0;
  }
  if (inv->help || inv->command == nullptr) {
    out << (inv->command != nullptr ? CommandHelp(*inv->command) : AppHelp());
    return 0;
  }
  if (auto r = Execute(*inv, out); !r) {
    err << r.error().text << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qel::qelnetconf
