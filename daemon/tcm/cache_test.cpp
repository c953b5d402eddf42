// The box cache, the metadata of a box and the parsers of the Engine API
// answers and of the script's output.
#include <gtest/gtest.h>

#include <map>

#include "tcm/cache.h"
#include "tcm/docker.h"
#include "tcm/runner.h"
#include "tcm/tcm.h"

namespace qel::tcm {
namespace {

// The ID goes in whole, so cutting it to the 8-character key is left to the code under test. env
// is taken by value so that the braced lists of the tests can be moved into the record.
ContainerInfo Box(const std::string& id, std::vector<std::string> env) {
  return ContainerInfo{.Id = id, .Name = "/qel-box-" + id, .Env = std::move(env)};
}

// Sorting makes the comparison independent of the order NetDevRefs happens to return. Repeats are
// kept, so a box listed twice under one device fails the test.
std::vector<std::string> Names(const std::vector<BoxMeta>& metas) {
  std::vector<std::string> out;
  for (const auto& m : metas) out.push_back(m.BoxName);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(C2M, EnvironmentRules) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    BoxMeta want;
  };
  // The cases share the ID "0123abcdef99", hence the box name "0123abcd" in each. The wanted
  // values follow the field order of BoxMeta: name, box ID, ports, then devices, although the
  // first case sets the devices before the ports.
  const Case cases[] = {
      {"all three with id", {"PATH=/bin", "QEL_DEVICES=eth0,ppp0", "QEL_NETWORK_BOX_ID=2", "QEL_NETWORK_EXPOSE_PORTS=80,443"},
       {"0123abcd", "2", {"80", "443"}, {"eth0", "ppp0"}}},
      {"empty value ignored", {"QEL_DEVICES=eth0", "QEL_DEVICES="}, {"0123abcd", "", {}, {"eth0"}}},
      {"later entry wins", {"QEL_DEVICES=eth0", "QEL_DEVICES=wan1"}, {"0123abcd", "", {}, {"wan1"}}},
      {"split at first equals", {"QEL_NETWORK_BOX_ID=3=4"}, {"0123abcd", "3=4", {}, {}}},
      {"empty name and no equals skipped", {"=eth0", "QEL_DEVICES"}, {"0123abcd", "", {}, {}}},
      {"empty pieces kept", {"QEL_DEVICES=eth0,,wan1,"}, {"0123abcd", "", {}, {"eth0", "", "wan1", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(C2M(Box("0123abcdef99", c.env)), c.want) << c.name;
  }
}

TEST(ContainerCache, SetListsBoxUnderEachDeviceAndMovesOnChange) {
  ContainerCache cache;
  cache.Set("aaaaaaaa", Box("aaaaaaaa1111", {"QEL_DEVICES=eth0,ppp0", "QEL_NETWORK_BOX_ID=2"}));
  cache.Set("bbbbbbbb", Box("bbbbbbbb2222", {"QEL_DEVICES=eth0"}));
  // Both boxes use eth0, yet it is listed once.
  EXPECT_EQ(cache.CurrentDevs(), (std::vector<std::string>{"eth0", "ppp0"}));
  EXPECT_EQ(Names(cache.NetDevRefs("eth0")), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
  EXPECT_EQ(Names(cache.NetDevRefs("ppp0")), (std::vector<std::string>{"aaaaaaaa"}));
  EXPECT_EQ(cache.NetDevRefs("ppp0").at(0).BoxID, "2");

  // A second Set with other devices leaves the box only under the new ones.
  cache.Set("aaaaaaaa", Box("aaaaaaaa1111", {"QEL_DEVICES=wan3"}));
  // The move takes out aaaaaaaa alone; the other box on eth0 must survive it.
  EXPECT_EQ(Names(cache.NetDevRefs("eth0")), (std::vector<std::string>{"bbbbbbbb"}));
  // ppp0 has lost its last box. It must look the same as a device that was never seen, and
  // CurrentDevs below must not report it, even if an empty map for it stays in the cache.
  EXPECT_TRUE(cache.NetDevRefs("ppp0").empty());
  EXPECT_EQ(Names(cache.NetDevRefs("wan3")), (std::vector<std::string>{"aaaaaaaa"}));
  EXPECT_EQ(cache.CurrentDevs(), (std::vector<std::string>{"eth0", "wan3"}));
  EXPECT_TRUE(cache.NetDevRefs("nosuch").empty());
}

TEST(ContainerCache, GetDeleteAndLoad) {
  ContainerCache cache;
  auto a = Box("aaaaaaaa1111", {"QEL_DEVICES=eth0"});
  cache.Set("aaaaaaaa", a);
  // ASSERT rather than EXPECT, because the next line dereferences the optional, which is undefined
  // when it is empty.
  ASSERT_TRUE(cache.Get("aaaaaaaa"));
  EXPECT_EQ(*cache.Get("aaaaaaaa"), a);
  EXPECT_FALSE(cache.Get("cccccccc"));

  cache.Delete("aaaaaaaa");
  EXPECT_FALSE(cache.Get("aaaaaaaa"));
  // A box is held both by key and under its devices, so a Delete that cleared just one of the two
  // would show up in these checks.
  EXPECT_TRUE(cache.NetDevRefs("eth0").empty());
  EXPECT_TRUE(cache.CurrentDevs().empty());

  // Load replaces everything, keying each record by its ID prefix.
  cache.Set("zzzzzzzz", Box("zzzzzzzz0000", {"QEL_DEVICES=old0"}));
  cache.Load({Box("11111111aaaa", {"QEL_DEVICES=eth1"}), Box("22222222bbbb", {"QEL_DEVICES=eth1,eth2"})});
  EXPECT_FALSE(cache.Get("zzzzzzzz"));
  EXPECT_TRUE(cache.NetDevRefs("old0").empty());
  // Size counts boxes: two here, although they name eth1 twice and eth2 once.
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(Names(cache.NetDevRefs("eth1")), (std::vector<std::string>{"11111111", "22222222"}));
  EXPECT_EQ(cache.CurrentDevs(), (std::vector<std::string>{"eth1", "eth2"}));
}

TEST(CheckLinkLine, SplitsAtFirstSpace) {
  struct Case {
    const char* line;
    const char* word;
    // The code is everything after the first space, further spaces included, so "1 extra" stays
    // whole. Without a space the line is all word and the code is empty; a leading space gives an
    // empty word.
    const char* code;
  } cases[] = {{"abcd1234 0", "abcd1234", "0"}, {"abcd1234 1 extra", "abcd1234", "1 extra"}, {"abcd1234", "abcd1234", ""},
               {" 2", "", "2"}};
  for (const auto& c : cases) {
    auto l = ParseCheckLinkLine(c.line);
    EXPECT_EQ(l.word, c.word) << c.line;
    EXPECT_EQ(l.code, c.code) << c.line;
  }
}

TEST(SplitLines, NewlinesAndLongLines) {
  // A final newline ends the last line and opens no empty one after it, while an empty line
  // between two newlines is kept.
  EXPECT_EQ(SplitLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitLines("").empty());
  // A line is cut after 4096 characters: 10000 gives 4096, 4096 and the remaining 1808, and "y"
  // after the newline makes the fourth piece.
  auto pieces = SplitLines(std::string(10000, 'x') + "\ny");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), 4096u);
  EXPECT_EQ(pieces[1].size(), 4096u);
  EXPECT_EQ(pieces[2].size(), 10000u - 8192u);
  EXPECT_EQ(pieces[3], "y");
}

TEST(ShellQuote, QuotesEverythingLiterally) {
  EXPECT_EQ(ShellQuote("/usr/lib/qel-network"), "'/usr/lib/qel-network'");
  // Inside single quotes the shell leaves $(x) alone. A single quote can't be escaped there, so
  // the quoting is closed, an escaped quote added and the quoting opened again.
  EXPECT_EQ(ShellQuote("a'b $(x)"), "'a'\\''b $(x)'");
}

TEST(DockerEndpoint, FromEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // nullopt means the environment must be refused; the text of the error is not compared.
    std::optional<DockerEndpoint> want;
  };
  const Case cases[] = {
      {"default socket", {}, DockerEndpoint{"/var/run/docker.sock", "http://localhost", ""}},
      {"private socket", {{"DOCKER_HOST", "unix:///run/t/d.sock"}}, DockerEndpoint{"/run/t/d.sock", "http://localhost", ""}},
      {"tcp", {{"DOCKER_HOST", "tcp://127.0.0.1:2375"}}, DockerEndpoint{"", "http://127.0.0.1:2375", ""}},
      {"fixed version", {{"DOCKER_API_VERSION", "1.40"}}, DockerEndpoint{"/var/run/docker.sock", "http://localhost", "1.40"}},
      {"relative socket", {{"DOCKER_HOST", "unix://d.sock"}}, std::nullopt},
      {"ssh refused", {{"DOCKER_HOST", "ssh://box"}}, std::nullopt},
      {"tcp with path", {{"DOCKER_HOST", "tcp://h:1/x?y"}}, std::nullopt},
      {"tls refused", {{"DOCKER_TLS_VERIFY", "1"}}, std::nullopt},
      {"bad version", {{"DOCKER_API_VERSION", "1.40/../x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Takes the place of getenv and, like it, gives nullptr for an unset name. The returned
    // pointer belongs to the map of the case, which outlives the call.
    auto ep = EndpointFromEnv([&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    if (c.want) {
      ASSERT_TRUE(ep) << c.name << ": " << ep.error().text;
      EXPECT_EQ(*ep, *c.want) << c.name;
    } else {
      EXPECT_FALSE(ep) << c.name;
    }
  }
}

TEST(DockerEndpoint, NegotiatesTheOlderVersion) {
  EXPECT_EQ(NegotiateVersion("1.43", "1.41"), "1.41");
  EXPECT_EQ(NegotiateVersion("1.40", "1.41"), "1.40");
  EXPECT_EQ(NegotiateVersion("1.9", "1.41"), "1.9");  // numeric, not text order
  // An engine version that is empty or not of the form number.number falls back to the client's.
  EXPECT_EQ(NegotiateVersion("", "1.41"), "1.41");
  EXPECT_EQ(NegotiateVersion("x", "1.41"), "1.41");
}

TEST(DockerParsers, InspectListAndEvents) {
  auto c = ParseInspect(R"({"Id":"0123456789ab","Name":"/qel-box-web-1","Config":{"Env":["A=1","QEL_DEVICES=eth0"]}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Id, "0123456789ab");
  EXPECT_EQ(c->Name, "/qel-box-web-1");
  EXPECT_EQ(c->Env, (std::vector<std::string>{"A=1", "QEL_DEVICES=eth0"}));
  // Id is the one required field: this record has a Name and still fails, while the one with a
  // null Env below has no Name and passes.
  EXPECT_FALSE(ParseInspect(R"({"Name":"x"})"));
  EXPECT_FALSE(ParseInspect("not json"));
  // An environment of null is an empty one.
  auto n = ParseInspect(R"({"Id":"ab","Config":{"Env":null}})");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Env.empty());

  // The entry without an Id is left out and does not fail the list; an answer that is not an
  // array, as below, does.
  auto ids = ParseContainerList(R"([{"Id":"aa","Names":["/qel-box-a"]},{"Id":"bb"},{"x":1}])");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"aa", "bb"}));
  EXPECT_FALSE(ParseContainerList("{}"));

  auto ev = ParseEvent(R"({"Type":"container","Action":"start","Actor":{"ID":"abcdef0123456789","Attributes":{}}})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (DockerEvent{"container", "start", "abcdef0123456789"}));
  EXPECT_FALSE(ParseEvent("{\"Type\":"));
}

TEST(DockerParsers, ContainerReferences) {
  for (const char* ok : {"0123abcd", "qel-box-web-1", "a_b.c"}) EXPECT_TRUE(ValidContainerRef(ok)) << ok;
  // The reference becomes part of a URL path, so characters that could change the path or start a
  // query are refused, as is a first character other than a letter or digit.
  for (const char* bad : {"", "../images/json", "a/b", "a b", "$(id)", "a?x=1", "-rf"})
    EXPECT_FALSE(ValidContainerRef(bad)) << bad;
}

TEST(DockerParsers, FiltersAreUrlEncodedJson) {
  // The JSON object keeps its keys sorted, so container comes before type whatever the order of
  // the arguments. Decoded, the text is {"container":["qel-box-"],"type":["container"]}.
  EXPECT_EQ(FiltersQuery({{"type", "container"}, {"container", "qel-box-"}}),
            "%7B%22container%22%3A%5B%22qel-box-%22%5D%2C%22type%22%3A%5B%22container%22%5D%7D");
}

}  // namespace
}  // namespace qel::tcm
