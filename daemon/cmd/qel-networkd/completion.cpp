/*
 * Turns the command tree of a CLI11 application into the text of a bash or zsh completion script.
 * Table flattens the tree into Nodes, and both generators paste the same ValuedCases and StepCases
 * blocks into a shell loop over the words before the cursor. That loop tracks the command reached
 * so far in cmdpath, and a last case on cmdpath picks the candidates.
 */
#include "cmd/qel-networkd/completion.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

namespace qel::cmd {
namespace {

struct Word {
  std::string name;
  std::string description;
};

// One command of the table: its path ("" for the program, then "/serve",
// "/appconfig/set", ...), the words that may follow it and what it needs.
struct Node {
  std::string path;
  std::vector<Word> words;             // sub-commands, then options
  std::vector<std::string> valued;     // options that take a value
  bool positional = false;             // takes plain arguments
};

void Walk(const CLI::App& app, const std::string& path, std::vector<Node>& out) {
  Node node;
  node.path = path;
  // An empty group marks a hidden sub-command. The same filtered list feeds the recursion below,
  // so everything under a hidden command stays out too.
  auto subs = app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  for (const CLI::App* s : subs) node.words.push_back({s->get_name(), s->get_description()});
  for (const CLI::Option* o : app.get_options()) {
    // An argument given only by position has no word to offer and just sets the flag; one that
    // also has a name goes on below.
    if (o->get_positional() && o->nonpositional() == false) {
      node.positional = true;
      continue;
    }
    if (o->get_group().empty()) continue;  // hidden
    std::vector<std::string> names;
    for (auto& s : o->get_snames()) names.push_back("-" + s);
    for (auto& l : o->get_lnames()) names.push_back("--" + l);
    for (auto& n : names) {
      node.words.push_back({n, o->get_description()});
      // Flags expect no items and stay out of valued: the word after --debug may still be a
      // command, while the word after --key is skipped as its value.
      if (o->get_items_expected_max() > 0) node.valued.push_back(n);
    }
  }
  out.push_back(std::move(node));
  for (const CLI::App* s : subs) Walk(*s, path + "/" + s->get_name(), out);
}

std::vector<Node> Table(const CLI::App& app) {
  std::vector<Node> nodes;
  Walk(app, "", nodes);
  return nodes;
}

std::string FunctionName(const std::string& prog) {
  std::string f = "_";
  for (char c : prog) f += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return f;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// Words inside single quotes.
std::string SingleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A shell allows no escape inside single quotes, so the quote is closed, an escaped one
      // added and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The case arms that step from one command down to a sub-command, shared by
// both shells: "cmdpath" holds the path of the words read so far.
std::string StepCases(const std::vector<Node>& nodes) {
  std::vector<std::string> paths;
  for (auto& n : nodes)
    if (!n.path.empty()) paths.push_back(SingleQuoted(n.path));
  std::string s;
  s += "    case \"$cmdpath/$w\" in\n";
  // With cmdpath at /appconfig, the word set matches '/appconfig/set' and steps down; a word that
  // matches no path leaves cmdpath alone. Without sub-commands the arm is left out, as an empty
  // pattern is a shell syntax error.
  if (!paths.empty()) {
    std::string arm;
    for (auto& p : paths) arm += (arm.empty() ? "" : "|") + p;
    s += "      " + arm + ") cmdpath=\"$cmdpath/$w\" ;;\n";
  }
  s += "    esac\n";
  return s;
}

std::string ValuedCases(const std::vector<Node>& nodes, const std::string& indent) {
  std::string s = indent + "case \"$cmdpath\" in\n";
  for (auto& n : nodes)
    if (!n.valued.empty())
      s += indent + "  " + SingleQuoted(n.path) + ") valued=" + SingleQuoted(" " + Join(n.valued) + " ") + " ;;\n";
  // The spaces around each list let the loop match whole words with *" $w "*. The default arm
  // clears what an earlier pass set for another command.
  s += indent + "  *) valued=' ' ;;\n" + indent + "esac\n";
  return s;
}

}  // namespace

std::string BashCompletion(const CLI::App& app, const std::string& prog) {
  auto nodes = Table(app);
  std::string fn = FunctionName(prog);
  std::string s;
  s += fmt::format("# bash completion for {}\n", prog);
  s += fmt::format("# Source it, or install it as /usr/share/bash-completion/completions/{}\n", prog);
  s += fmt::format("{}() {{\n", fn);
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmdpath=\"\" valued w i\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=\"${COMP_WORDS[i]}\"\n";
  // valued must be set for the current cmdpath before the test below, and that test must come
  // before StepCases, or an option value such as set would be taken for a sub-command.
  s += ValuedCases(nodes, "    ");
  s += "    if [[ \"$valued\" == *\" $w \"* ]]; then\n";
  // In "qel-networkd serve --appconfig /et" the cursor word is 3 and the option is 2, so prev is
  // set and files are completed. Otherwise the value is already typed and is stepped over.
  s += "      ((i + 1 == COMP_CWORD)) && prev=\"$w\"\n";
  s += "      ((i++))\n";
  s += "      continue\n";
  s += "    fi\n";
  s += StepCases(nodes);
  s += "  done\n";
  s += "  if [[ -n \"$prev\" ]]; then\n";
  s += "    COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  s += "    return\n";
  s += "  fi\n";
  s += "  local words='' files=0\n";
  s += "  case \"$cmdpath\" in\n";
  for (auto& n : nodes) {
    std::vector<std::string> names;
    for (auto& w : n.words) names.push_back(w.name);
    s += "    " + SingleQuoted(n.path) + ") words=" + SingleQuoted(Join(names));
    if (n.positional) s += "; files=1";
    s += " ;;\n";
  }
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  s += "  if ((files)) && [[ \"$cur\" != -* ]]; then\n";
  s += "    COMPREPLY+=($(compgen -f -- \"$cur\"))\n";
  s += "  fi\n";
  s += "}\n";
  s += fmt::format("complete -o filenames -F {} {}\n", fn, prog);
  return s;
}

std::string ZshCompletion(const CLI::App& app, const std::string& prog) {
  auto nodes = Table(app);
  // Named as the file on fpath, which zsh loads as the body of a function
  // of the same name.
  std::string fn = "_" + prog;
  auto entry = [](const Word& w) {
    std::string name;
    // _describe splits an entry at its first unescaped colon, so colons in the name are escaped.
    for (char c : w.name) name += c == ':' ? std::string("\\:") : std::string(1, c);
    return SingleQuoted(w.description.empty() ? name : name + ":" + w.description);
  };
  std::string s;
  s += fmt::format("#compdef {}\n", prog);
  s += fmt::format("# zsh completion for {}: put it on fpath as _{}, or source it after compinit\n", prog, prog);
  s += fmt::format("{}() {{\n", fn);
  s += "  local cmdpath='' valued w i\n";
  s += "  local -a cands\n";
  // zsh arrays count from 1 and words[1] is the program, so arguments start at 2.
  s += "  for ((i = 2; i < CURRENT; i++)); do\n";
  s += "    w=\"${words[i]}\"\n";
  s += ValuedCases(nodes, "    ");
  s += "    if [[ \"$valued\" == *\" $w \"* ]]; then\n";
  s += "      if ((i + 1 == CURRENT)); then\n";
  s += "        _files\n";
  s += "        return\n";
  s += "      fi\n";
  s += "      ((i++))\n";
  s += "      continue\n";
  s += "    fi\n";
  s += StepCases(nodes);
  s += "  done\n";
  s += "  local files=0\n";
  s += "  case \"$cmdpath\" in\n";
  for (auto& n : nodes) {
    std::string list;
    for (auto& w : n.words) list += (list.empty() ? "" : " ") + entry(w);
    s += "    " + SingleQuoted(n.path) + ") cands=(" + list + ")";
    if (n.positional) s += "; files=1";
    s += " ;;\n";
  }
  s += "  esac\n";
  s += "  _describe -t commands " + SingleQuoted(prog) + " cands\n";
  s += "  if ((files)); then\n";
  s += "    _files\n";
  s += "  fi\n";
  s += "}\n";
  // Autoloaded from fpath, the file body runs as the function fn itself, so it must call the
  // function it has just defined to answer the first completion. When sourced, funcstack[1] is
  // something else and the function is registered with compdef.
  s += fmt::format("if [[ \"${{funcstack[1]}}\" == \"{}\" ]]; then\n  {} \"$@\"\nelse\n  compdef {} {}\nfi\n", fn, fn, fn,
                   prog);
  return s;
}

}  // namespace qel::cmd
