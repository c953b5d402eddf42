// The netconf module against a real event queue, real trees, real hook
// programs and a small platform server on loopback. Runs in the sandbox:
// the data, configuration and hook directories under /opt/zuno are private.
#include "netconf/netconf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/apiservice.h"
#include "common/connectivity.h"
#include "hooks/hook.h"
#include "report/reporter.h"
#include "statetree/statetree.h"
#include "support/standin_http.h"
#include "support/testsupport.h"
#include "util/crypto.h"
#include "util/log.h"

namespace qel::netconf {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using eventqueue::Event;
using qel::testing::ReadFile;
using qel::testing::WaitFor;
using qel::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// A platform on 127.0.0.1: answers every request as told and keeps the
// requests it saw (request line and headers).
using FakePlatform = qel::testing::StandInHttpServer;

using CaptureSink = qel::testing::LogCapture;

// Counts sleeps, so a test can tell when the auto-update thread finished a
// round and went back to sleep.
class CountingClock : public util::Clock {
 public:
  // Time comes from the manual inner clock, so it moves when a test calls Advance and the
  // five-minute waits of the auto-update thread cost no real time.
  time_point Now() const override { return inner_.Now(); }
  // The counter goes up before the inner sleep begins. A test therefore waits for Sleeps() == n
  // together with Sleepers() == 1: the first shows that the nth sleep was entered, the second that
  // the thread is really waiting and that a following Advance will reach it.
  bool SleepFor(duration d, std::stop_token st) override {
    ++sleeps_;
    return inner_.SleepFor(d, st);
  }
  void Advance(duration d) { inner_.Advance(d); }
  int Sleeps() const { return sleeps_.load(); }
  int Sleepers() const { return inner_.Sleepers(); }

 private:
  util::ManualClock inner_;
  // Atomic because the auto-update thread increments it while the test thread polls it.
  std::atomic<int> sleeps_{0};
};

// Takes the reconciler's place in the queue and keeps just the types of the events it is given. No
// reconcile pass runs in these tests; a test that needs the end of one posts that event itself.
struct Recorder : eventqueue::Subscriber {
  // Guards seen: Notify appends on the dispatch thread while the test thread counts. Both take the
  // lock, so Count may run while events still arrive.
  std::mutex mu;
  std::vector<std::string> seen;
  void Notify(const Event& e) override {
    std::lock_guard lk(mu);
    seen.push_back(e.Type);
  }
  size_t Count(const std::string& type) {
    std::lock_guard lk(mu);
    return std::count(seen.begin(), seen.end(), type);
  }
};

// A valid DHCP line whose tree node is named after its number, so Dhcp(3, "eth1") is looked up as
// "wan3". The card name is taken as given, which lets tests pass an empty or padded one.
LineConfig Dhcp(int n, const std::string& card) {
  LineConfig l;
  l.CardName = card;
  l.IPv4BootProto = "dhcp";
  l.IPv6BootProto = "none";
  l.LineNumber = n;
  return l;
}

// Builds on Dhcp and switches IPv4 to "none" with an account, which makes it a PPPoE line: Ppp(2,
// "eth0", "pw") has the account "user2" and is looked up as "ppp2". Tests pass a recognisable
// password to search the log for it later.
LineConfig Ppp(int n, const std::string& card, const std::string& password) {
  LineConfig l = Dhcp(n, card);
  l.IPv4BootProto = "none";
  l.Account = "user" + std::to_string(n);
  l.Password = password;
  return l;
}

const fs::path kDataDir = "/opt/zuno/qel-network/data";
const fs::path kConfDir = "/opt/zuno/qel-network/conf";

// Encrypts token as the platform does: Base64 of IV + AES-128-CBC.
std::string ProtectToken(const std::string& key, const std::string& token) {
  // The IV is 16 bytes, one AES block, taken as raw characters. It is constant, so the same key
  // and token give the same protected text in each run.
  const std::string iv = "0123456789abcdef";
  // CBC padding adds 1 to 16 bytes, so 32 spare bytes are enough for what the two encryption calls
  // write.
  std::string out(token.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The cipher reads 16 bytes from key.data() without looking at the string's length, so callers
  // must pass a key of at least 16 characters.
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
  // Writes the padded last block behind the n1 bytes already there. For the 18-byte "Bearer
  // decrypted-7" the update gives n1 = 16 and this call n2 = 16.
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  // Cuts the buffer to the real ciphertext before encoding; leftover zero bytes would otherwise
  // become part of the token. In the 18-byte example 50 bytes shrink to 32, and with the IV 48
  // bytes are encoded.
  out.resize(static_cast<size_t>(n1 + n2));
  return util::Base64Encode(iv + out);
}

// Wires a NetConfig to a real queue, trees and API service, with a Recorder in the reconciler's
// place. A test first prepares files and ctx, then calls Start, then drives the module through
// Call or PushEvent, and calls Flush before it looks at results that the dispatch thread produces.
class NetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture wipes the daemon's data directory: never on the host.
    const char* sandboxed = std::getenv("QEL_IN_SANDBOX");
    // Skipping here returns from SetUp before Build, so nothing is deleted. The test body does not
    // run, but TearDown still does and then finds queue null.
    if (sandboxed == nullptr || std::string(sandboxed) != "1") GTEST_SKIP() << "runs only under lab/sandbox";
    log::SetSink(sink);
    // Captures debug lines as well, so the checks that no password or token is logged cover the
    // most talkative level.
    log::SetLevel(log::Level::Debug);
    Build();
  }
  void TearDown() override {
    // The queue stops before the sink is changed, so handlers that are still running log into the
    // capture. The pointer is null when SetUp skipped the test.
    if (queue) queue->Stop();
    log::SetSink(log::StderrSink());
  }

  // A clean data directory and a fresh queue, trees and module.
  void Build() {
    // Tests that loop over cases call Build again. The old queue must stop first, or the previous
    // module's handlers could write files into the directory that is being wiped.
    if (queue) queue->Stop();
    fs::remove_all("/opt/zuno/qel-network");
    fs::create_directories(kDataDir);
    fs::create_directories(kConfDir);
    fs::create_directories(hooks::hooksRoot);
    queue = std::make_shared<eventqueue::EventQueue>(eventqueue::QUEUE_NAME);
    // The new module shares clock, api, platform and sink with the one before; these survive
    // Build, so log text and recorded requests add up over several builds unless the test takes
    // them out.
    netconf = std::make_shared<NetConfig>(clock);
    reconciler = std::make_shared<Recorder>();
    ctx = std::make_shared<appctx::AppContext>();
    // The blank and the slash make the escaping of the query parameter visible: the request must
    // carry machine%201%2F2.
    ctx->MachineId = "machine 1/2";
    ctx->Queue = queue;
    ctx->ApiService = api;
    // The trees get a plain pointer and do not own the queue; ctx->Queue holds a shared reference
    // beside them. The disabled tree below is given no queue at all.
    ctx->DesireTree = statetree::NewStateTree(eventqueue::TREE_DESIRE, queue.get());
    ctx->RealTree = statetree::NewStateTree(eventqueue::TREE_REAL, queue.get());
    ctx->DisabledTree = statetree::NewStateTree(eventqueue::TREE_DISABLED, nullptr);
    ctx->ConnHistory = std::make_shared<common::ConnCheckHistory>();
    ctx->Config.MarvixHost = platform.Url();
    // A value that begins with "Bearer" is sent as it is, so most tests need no token key file.
    ctx->Config.MarvixAuth = "Bearer t0ken-abc";
    // Subscribers are registered under the module names that events carry in To, so a test can
    // address this module directly and the Recorder receives what is meant for the reconciler.
    queue->AddSubscriber(netconf, eventqueue::MODULE_NETCONF);
    queue->AddSubscriber(reconciler, eventqueue::MODULE_RECONCILER);
  }

  // The daemon's reporting module beside this one, as the daemon wires them
  // (no check workers, no report timer). Before Start.
  std::shared_ptr<report::Reporter> AddReporter() {
    // With no workers nothing takes checks off the reporter's list, so PendingChecks still shows
    // any check that was asked for.
    auto r = std::make_shared<report::Reporter>(report::ReporterOptions{.Workers = 0});
    queue->AddSubscriber(r, eventqueue::MODULE_REPORTER);
    return r;
  }

  // Holds the dispatch thread until release is set.
  void Block() {
    // Both flags are reset before the blocker is posted, so Block can be used again after an
    // earlier release; a stale release would let the dispatch thread run on at once.
    blocked = release = false;
    queue->RunInQueue(
        [this] {
          blocked = true;
          // The wait is limited, so a test that fails before it sets release does not hang the
          // dispatch thread, and with it Stop in TearDown, for good.
          WaitFor([this] { return release.load(); }, 10s);
        },
        "test");
    // Returning only when the blocker is running guarantees that whatever the test posts next
    // stays in the queue. A failed ASSERT ends this helper, not the calling test.
    ASSERT_TRUE(WaitFor([this] { return blocked.load(); }, 5s));
  }

  void Start() {
    (void)queue->PushEvent({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
    // The start event was queued before the dispatch thread begins, so it is handled ahead of
    // anything else. Files and ctx settings that are read at start must be in place before this
    // call; after Flush the line file is loaded and the API operations are there.
    queue->Start();
    Flush();
  }
  // Waits until the queue has handled everything posted so far, including
  // what those handlers posted.
  void Flush() {
    // The first marker lands behind everything posted so far, but a handler ahead of it may post
    // again behind it. The second marker comes after those: a posted list is handled, its
    // start_reconcile is queued, and round two waits until the Recorder has it.
    for (int i = 0; i < 2; ++i) {
      std::atomic<bool> done = false;
      queue->RunInQueue([&] { done = true; }, "test");
      ASSERT_TRUE(WaitFor([&] { return done.load(); }, 10s));
    }
  }
  api::SimpleResponse Call(const std::string& path, const std::string& method = "GET", const std::string& body = "") {
    // Calls the service directly on the test thread, with no socket between. An operation that
    // waits for the dispatch thread blocks the caller here.
    auto [status, text] = api->Handle({path, method, {}, body});
    auto j = nlohmann::json::parse(text);
    api::SimpleResponse r;
    // An answer without a code becomes -100, a value no test expects, so a malformed answer can
    // not pass as success.
    r.Code = j.value("code", -100);
    r.Message = j.value("message", "");
    // Data stays unset when the answer has no "data" member, while an explicit null is kept as a
    // JSON null; the GET test relies on that difference.
    if (j.contains("data")) r.Data = j["data"];
    return r;
  }
  // Returns a copy of the snapshot, so a list a test holds does not change when a newer one is
  // installed.
  LineConfigs Current() { return *netconf->LineConfigsSnapshot(); }
  // Looks in the desired tree, which shows that the trees were rebuilt and not merely that the
  // list was replaced.
  bool HasNode(const std::string& name) { return ctx->DesireTree->FindNodeByName(name) != nullptr; }

  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  FakePlatform platform;
  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  std::shared_ptr<api::ApiService> api = std::make_shared<api::ApiService>("127.0.0.1:0", "/run/netconf-test.sock");
  std::shared_ptr<eventqueue::EventQueue> queue;
  std::shared_ptr<appctx::AppContext> ctx;
  std::shared_ptr<NetConfig> netconf;
  std::shared_ptr<Recorder> reconciler;
  // Shared between the test thread and the blocker on the dispatch thread, hence atomic.
  std::atomic<bool> blocked = false, release = false;
};

TEST_F(NetConfigTest, StartLoadsTheLineFile) {
  const LineConfigs lines = {Dhcp(1, "eth0"), Ppp(2, "eth0", "pw")};
  const LineConfigs good = {Dhcp(3, "eth1")};
  const std::string fallback = "the line config file can not be loaded, start from the last good config: " +
                               std::string(LAST_GOOD_CONFIG_FILE);
  // One start per case: which files exist, which list must be in force afterwards and which text
  // must be in the log. An empty fileAt means that no line file is written.
  struct Case {
    const char* name;
    std::string netConfPath;  // the netconfig option
    std::string fileAt;       // where the test puts the file
    std::string lastGood;     // "": none, "good": the list good, "bad": a damaged one
    LineConfigs want;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"default path", "", PLATFORM_CONFIG_FILE, "good", lines,
       "Found cached config, load from file: " + std::string(PLATFORM_CONFIG_FILE)},
      {"netconfig option", "/opt/zuno/alt.json", "/opt/zuno/alt.json", "", lines, "Found cached config"},
      {"missing file", "", "", "", {}, "Can not load local netconf: open " + std::string(PLATFORM_CONFIG_FILE)},
      {"invalid file", "", "bad", "", {}, "Can not load local netconf: line number [1] is duplicated in config"},
      // Starting with no list would remove every line: the last good list
      // is used instead.
      {"missing file, last good list", "", "", "good", good, fallback},
      {"invalid file, last good list", "", "bad", "good", good, fallback},
      {"unreadable file, last good list", "", "dir", "good", good, fallback},
      {"missing file, damaged last good list", "", "", "bad", {},
       "Can not load the last good config either: json parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a clean directory and a module that has not started: files saved by the case
    // before would otherwise count as this one's input.
    Build();
    // Empties the capture, so the log check below can not be met by a line from an earlier case.
    sink->Take();
    ctx->NetConfPath = c.netConfPath;
    if (c.fileAt == "bad") {
      // Both entries decode well but share the number 1, so this file gets past the parser and is
      // refused by validation.
      WriteFile(PLATFORM_CONFIG_FILE, EncodeLineConfigs({Dhcp(1, "eth0"), Dhcp(1, "eth1")}));
    } else if (c.fileAt == "dir") {
      // A directory at the file's path exists but can not be read as a file, which is a different
      // failure from a path that is not there.
      fs::create_directories(PLATFORM_CONFIG_FILE);
    } else if (!c.fileAt.empty()) {
      // The second argument selects the indented form that the module itself writes; without it
      // the encoder gives the compact form.
      WriteFile(c.fileAt, EncodeLineConfigs(lines, 1));
    }
    if (c.lastGood == "good") WriteFile(LAST_GOOD_CONFIG_FILE, EncodeLineConfigs(good, 1), 0600);
    // The text stops after a key, so decoding fails at the end of the input.
    if (c.lastGood == "bad") WriteFile(LAST_GOOD_CONFIG_FILE, "[{\"cardName\":", 0600);
    Start();
    EXPECT_THAT(sink->Text(), HasSubstr(c.log));
    EXPECT_EQ(Current(), c.want);
    // The node names tell the lists apart: ppp2 comes from lines and wan3 from good, and a case
    // that starts with nothing must have neither.
    EXPECT_EQ(HasNode("ppp2"), c.want == lines);
    EXPECT_EQ(HasNode("wan3"), c.want == good);
    // The directory case is left out because a save can not replace the directory with a file.
    if (c.want == good && c.fileAt != "dir") {
      EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), EncodeLineConfigs(good, 1)) << "the list in force is the saved one";
    }
  }
}

// An empty list removes the last good copy with the line file: a restart
// must not bring back the lines it removed.
TEST_F(NetConfigTest, EmptyListRemovesTheLastGoodCopyToo) {
  Start();
  // Code 0 says that the list was queued, not that it was applied; the Flush that follows makes
  // the result visible.
  ASSERT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs({Dhcp(1, "eth0")})).Code, 0);
  Flush();
  (void)queue->PushEvent({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::MODULE_NETCONF, .Type = eventqueue::EVENT_GOOD_CONFIG});
  Flush();
  // Shows that the copy was really made, since the check for its removal below would otherwise
  // pass without any removal.
  ASSERT_TRUE(fs::exists(LAST_GOOD_CONFIG_FILE));
  ASSERT_EQ(Call("/netconf/config", "POST", "[]").Code, 0);
  Flush();
  EXPECT_FALSE(fs::exists(PLATFORM_CONFIG_FILE));
  EXPECT_FALSE(fs::exists(LAST_GOOD_CONFIG_FILE));
  // For an empty list, removing the files counts as storing it, so the context must not report it
  // as unsaved.
  EXPECT_TRUE(ctx->LineConfigSaved);
}

TEST_F(NetConfigTest, LocalApiUpdatesSavesAndDeletesTheFile) {
  Start();
  EXPECT_EQ(Call("/netconf/config").Data, nlohmann::json(nullptr)) << "no list yet";

  // The card name is posted with blanks around it. The list in force, the file and the GET answer
  // are all compared with the tidied form, not with what was posted.
  LineConfigs lines = {Dhcp(1, " eth0 "), Ppp(3, "eth0", "s3cr3t")};
  auto r = Call("/netconf/config", "POST", EncodeLineConfigs(lines));
  EXPECT_EQ(r.Code, 0);
  Flush();
  const LineConfigs tidy = TidyLineConfigs(lines);
  EXPECT_EQ(Current(), tidy);
  EXPECT_TRUE(HasNode("ppp3"));
  EXPECT_EQ(reconciler->Count("start_reconcile"), 1u);
  EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), EncodeLineConfigs(tidy, 1));
  // Owner read and write only, because the file holds PPPoE passwords in plain text.
  EXPECT_EQ(fs::status(PLATFORM_CONFIG_FILE).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  auto got = Call("/netconf/config");
  // GET answers with code 1, also when there is no list, while an accepted POST answers with 0.
  EXPECT_EQ(got.Code, 1);
  ASSERT_TRUE(got.Data);
  EXPECT_EQ(LineConfigsFromJson(nlohmann::ordered_json::parse(got.Data->dump())).value(), tidy);

  // The list in force again: nothing is written.
  WriteFile(PLATFORM_CONFIG_FILE, "untouched", 0600);
  // The marker text put into the file above would be overwritten by any save, so finding it
  // unchanged later proves that an unchanged tree writes nothing.
  EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(tidy)).Code, 0);
  Flush();
  EXPECT_THAT(sink->Text(), HasSubstr("Desire Tree is not changed"));
  EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), "untouched");
  EXPECT_EQ(reconciler->Count("start_reconcile"), 1u);

  // A list that fails validation is answered with 0 and only logged.
  EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs({Dhcp(3, "eth1"), Dhcp(3, "eth2")})).Code, 0);
  Flush();
  EXPECT_THAT(sink->Text(), HasSubstr("invalid line config: line number [3] is duplicated in config"));
  EXPECT_EQ(Current(), tidy);
  EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), "untouched");

  // A body that is not a list is the error answer.
  auto bad = Call("/netconf/config", "POST", "{\"cardName\":");
  // Decoding happens before anything is queued, so this error is in the answer itself. Validation
  // runs later on the dispatch thread, which is why the duplicate number above still got code 0.
  EXPECT_EQ(bad.Code, -1);
  EXPECT_FALSE(bad.Message.empty());
  EXPECT_EQ(Call("/netconf/config", "PUT").Code, 0);

  // An empty list removes every line and the file.
  EXPECT_EQ(Call("/netconf/config", "POST", "[]").Code, 0);
  Flush();
  EXPECT_FALSE(ctx->DesireTree->Host()->HasChildren());
  EXPECT_FALSE(fs::exists(PLATFORM_CONFIG_FILE));
  // One request for the first list and one for the empty list; the repeated list, the refused
  // list, the broken body and the PUT added none.
  EXPECT_EQ(reconciler->Count("start_reconcile"), 2u);

  // Searches everything logged since the start of the test, at debug level, after the password has
  // been through the POST, the file and the GET answer.
  EXPECT_THAT(sink->Text(), Not(HasSubstr("s3cr3t")));
}

TEST_F(NetConfigTest, ModifierHook) {
  const LineConfigs lines = {Dhcp(1, "eth0"), Dhcp(2, "eth0")};
  LineConfigs replaced = lines;
  // The number 7 is in no posted list, so finding it in force shows that the hook's list replaced
  // the original.
  replaced[1].LineNumber = 7;
  struct Case {
    const char* name;
    std::string script;
    LineConfigs want;
    std::string log;
  };
  // The scripts read the list from standard input and answer through the pipe named by FIFO_PATH.
  // Where the answer is empty, undecodable or invalid, or the script fails, the list from before
  // the hook must stay in force.
  const std::vector<Case> cases = {
      {"replacement list", "cat > /opt/zuno/hook-input\nprintf '%s' '" + EncodeLineConfigs(replaced) + "' > \"$FIFO_PATH\"\n",
       replaced, ""},
      {"empty answer keeps the list", "cat >/dev/null\necho ignored on stdout\n: > \"$FIFO_PATH\"\n", lines, ""},
      {"invalid replacement is refused",
       "cat >/dev/null\nprintf '%s' '" + EncodeLineConfigs({Dhcp(1, "eth0"), Dhcp(1, "eth1")}) + "' > \"$FIFO_PATH\"\n",
       lines, "invalid line config from netconf_modifier"},
      {"replacement with a bad card name is refused",
       "cat >/dev/null\nprintf '%s' '" + EncodeLineConfigs({Dhcp(1, "../../etc")}) + "' > \"$FIFO_PATH\"\n",
       lines, "invalid line config from netconf_modifier, keep the list before the hook: invalid CardName"},
      {"undecodable answer", "cat >/dev/null\necho '[{\"number\":' > \"$FIFO_PATH\"\n", lines,
       "Parse new config failed! json parse error: unexpected end of input at byte "},
      {"failing hook", "cat >/dev/null\necho '[]' > \"$FIFO_PATH\"\nexit 1\n", lines, "Load Extra config fail"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(hooks::hooksRoot) / "netconf_modifier");
    // Emptying the list makes the next POST change the tree again. Several cases end with the same
    // list, and without this step the tree would be unchanged and the file check would prove
    // nothing.
    Call("/netconf/config", "POST", "[]");
    Flush();
    // The mode includes the execute bit because the hook is run as a program.
    WriteFile(fs::path(hooks::hooksRoot) / "netconf_modifier", "#!/bin/bash\n" + c.script, 0755);
    EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(lines)).Code, 0);
    Flush();
    EXPECT_EQ(Current(), c.want);
    // The file holds the list after the hook, so a restart begins with the adjusted list and not
    // with the posted one.
    EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), EncodeLineConfigs(c.want, 1));
    if (!c.log.empty()) EXPECT_THAT(sink->Text(), HasSubstr(c.log));
  }
  // The first script alone writes this file, and it is still there after the other cases because
  // none of them calls Build.
  EXPECT_EQ(ReadFile("/opt/zuno/hook-input"), EncodeLineConfigs(lines)) << "the hook reads the compact list";
}

TEST_F(NetConfigTest, GoodConfigAndRollback) {
  Start();
  const LineConfigs good = {Dhcp(1, "eth0")};
  const LineConfigs later = {Dhcp(1, "eth0"), Dhcp(2, "eth1")};

  // No last-good copy yet: the rollback changes nothing.
  Call("/netconf/config", "POST", EncodeLineConfigs(good));
  Flush();
  (void)queue->PushEvent({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::MODULE_NETCONF, .Type = eventqueue::EVENT_ROLLBACK_CONFIG});
  Flush();
  EXPECT_THAT(sink->Text(), HasSubstr("Can not rollback net config: open " + std::string(LAST_GOOD_CONFIG_FILE)));
  EXPECT_EQ(Current(), good);

  (void)queue->PushEvent({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::MODULE_NETCONF, .Type = eventqueue::EVENT_GOOD_CONFIG});
  Flush();
  EXPECT_EQ(ReadFile(LAST_GOOD_CONFIG_FILE), EncodeLineConfigs(good, 1));
  EXPECT_EQ(fs::status(LAST_GOOD_CONFIG_FILE).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  Call("/netconf/config", "POST", EncodeLineConfigs(later));
  Flush();
  // Without this the rollback checks could pass although the later list had never been applied.
  ASSERT_EQ(Current(), later);
  (void)queue->PushEvent({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::MODULE_NETCONF, .Type = eventqueue::EVENT_ROLLBACK_CONFIG});
  Flush();
  EXPECT_EQ(Current(), good);
  // The card's node is gone too, so the rollback went through the rebuild of the trees.
  EXPECT_FALSE(HasNode("eth1"));
  EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), EncodeLineConfigs(good, 1));
}

TEST_F(NetConfigTest, SyncUpdateRepliesExactlyOnce) {
  Start();
  // The cases run against one module and build on each other: "same list" repeats "new list" to
  // reach the path where the tree does not change, which must still answer the caller.
  struct Case {
    const char* name;
    LineConfigs lines;
    std::optional<Error> downloadError;
    std::optional<std::string> want;  // reply error text, none for success
  };
  const std::vector<Case> cases = {
      {"download error", {Dhcp(1, "eth0")}, Error{"server Response: 500"}, "server Response: 500"},
      {"invalid list", {Dhcp(1, "")}, std::nullopt, "invalid CardName"},
      {"new list", {Dhcp(1, "eth0")}, std::nullopt, std::nullopt},
      {"same list", {Dhcp(1, "eth0")}, std::nullopt, std::nullopt},
      {"empty list", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chan = std::make_shared<ReplyChan>();
    Event ev{.From = eventqueue::MODULE_NETCONF, .To = eventqueue::TO_ME, .Type = eventqueue::EVENT_UPDATE_NETCONF_SYNC, .Data = UpdateConfig{c.lines, chan}};
    // Sends a plain Error in Extra, the form other senders use, and not the UpdateExtra of the
    // module's own posts. The valid list beside it must be ignored in favour of the error.
    if (c.downloadError) ev.Extra = *c.downloadError;
    ASSERT_TRUE(queue->PushEvent(std::move(ev)).has_value());
    // There are two layers: the outer optional is empty when nothing came within five seconds, the
    // inner one holds the error and is empty for success.
    auto reply = chan->Receive(5000ms);
    ASSERT_TRUE(reply.has_value());
    Flush();
    // Counted after Flush, so a second send later in the same handler would be noticed as well.
    EXPECT_EQ(chan->Sends(), 1);
    if (c.want) {
      ASSERT_TRUE(reply->has_value());
      EXPECT_EQ((*reply)->text, *c.want);
    } else {
      EXPECT_FALSE(reply->has_value()) << (*reply)->text;
    }
  }
}

TEST_F(NetConfigTest, PlatformUpdateAnswers) {
  Start();
  struct Case {
    const char* name;
    qel::testing::StandInAnswer answer;
    int code;
    ::testing::Matcher<std::string> message;
    LineConfigs after;
  };
  const LineConfigs one = {Ppp(4, "eth0", "pl@tform-pw")};
  // The failing cases stand between one accepted list and the final null, so each must leave that
  // list in force. The broken body has 29 bytes with its trailing blank; the message counts 28
  // without it and puts the end of input at byte 29, one past the last.
  const std::vector<Case> cases = {
      {"array", {"200 OK", " " + EncodeLineConfigs(one) + "\n"}, 0, "", one},
      {"error object", {"200 OK", R"({"code":40001,"msg":"device not bound"})"}, 111,
       "download config error: 40001: device not bound", one},
      {"number", {"200 OK", "42"}, 111, "parse platform config error: unknown config format: number", one},
      {"text", {"200 OK", "\"x\""}, 111, "parse platform config error: unknown config format: string", one},
      {"not found", {"404 Not Found", "{}"}, 111, "server Response: 404 Not Found", one},
      {"broken body", {"200 OK", R"([{"password":"pl@tform-pw2", )"}, 111,
       ::testing::MatchesRegex("parse config failed: json parse error: unexpected end of input at byte 29, "
                               "response text: \\(28 bytes, not shown\\)"),
       one},
      {"invalid list", {"200 OK", EncodeLineConfigs({Dhcp(1, "eth0"), Dhcp(1, "eth1")})}, 111,
       "line number [1] is duplicated in config", one},
      {"oversized body", {"200 OK", std::string(DOWNLOAD_MAX_BODY + 1, ' ')}, 111,
       HasSubstr("answer body larger than 4194304 bytes"), one},
      {"null", {"200 OK", "null"}, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.SetAnswer(c.answer);
    auto r = Call("/netconf/update");
    EXPECT_EQ(r.Code, c.code);
    EXPECT_THAT(r.Message, c.message);
    // No Flush is needed: the call returns after the dispatch thread has answered, and by then an
    // accepted list is installed.
    EXPECT_EQ(Current(), c.after);
  }
  EXPECT_FALSE(fs::exists(PLATFORM_CONFIG_FILE)) << "null removed every line";
  EXPECT_THAT(sink->Text(), HasSubstr("Platform doesn't have config for machine: machine 1/2"));

  auto requests = platform.Requests();
  // One request per case shows that a failed download is not repeated on its own.
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_THAT(requests[0], HasSubstr("GET /internal/device/dialling/info?deviceUUID=machine%201%2F2 HTTP/1.1\r\n"));
  EXPECT_THAT(requests[0], HasSubstr("\r\nAuthorization: Bearer t0ken-abc\r\n"));

  const std::string log = sink->Text();
  // This is also the beginning of "pl@tform-pw2" from the broken body, so the one search covers
  // both passwords.
  EXPECT_THAT(log, Not(HasSubstr("pl@tform-pw")));
  EXPECT_THAT(log, Not(HasSubstr("t0ken-abc")));
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". The log texts searched for here do not overlap themselves.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// A damaged list, wherever it comes from, must not put its PPPoE password
// into the log or an answer; nor may a hook that echoes its input.
TEST_F(NetConfigTest, DamagedListsNeverShowTheirPassword) {
  const std::string marker = "Nc-Marker-42";
  // Ends inside the open password string, so each variant below decides how the text breaks after
  // the marker.
  const std::string head = R"([{"cardName":"eth0","v4Proto":"dhcp","v6Proto":"none","number":1,"password":")" + marker;
  // In order: a control character inside the string, an end inside the string, a byte that is not
  // UTF-8, junk after the object, and well-formed JSON whose number is a string. The last one
  // fails on the type and not on the syntax, with the marker as the offending value.
  const std::string damaged[] = {head + "\x01\"}]", head, head + "\xff\"}]", head + "\"} x]",
                                 R"([{"cardName":"eth0","number":")" + marker + "\"}]"};
  std::vector<std::string> answers;
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    // Wipes the files and the hook's effects of the round before, but the capture is not emptied,
    // so the search for the marker at the end covers the log of all rounds.
    Build();
    // The file at start.
    WriteFile(PLATFORM_CONFIG_FILE, text, 0600);
    Start();
    EXPECT_THAT(sink->Text(), HasSubstr("Can not load local netconf: json"));
    EXPECT_EQ(Current(), LineConfigs{});
    // The local API.
    auto posted = Call("/netconf/config", "POST", text);
    EXPECT_EQ(posted.Code, -1);
    EXPECT_THAT(posted.Message, ::testing::StartsWith("json"));
    // Answers are collected because they go to the API caller and not necessarily into the log;
    // both are searched at the end.
    answers.push_back(posted.Message);
    // The platform.
    platform.SetAnswer({"200 OK", text});
    auto updated = Call("/netconf/update");
    EXPECT_EQ(updated.Code, 111);
    EXPECT_THAT(updated.Message, ::testing::StartsWith("parse config failed: json"));
    answers.push_back(updated.Message);
    // The last-good copy at a rollback.
    WriteFile(LAST_GOOD_CONFIG_FILE, text, 0600);
    (void)queue->PushEvent({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::MODULE_NETCONF, .Type = eventqueue::EVENT_ROLLBACK_CONFIG});
    Flush();
    EXPECT_THAT(sink->Text(), HasSubstr("Can not rollback net config: json"));
    // The hook's answer.
    WriteFile(fs::path(hooks::hooksRoot) / "netconf_modifier",
              "#!/bin/bash\ncat >/dev/null\nprintf '%s' '" + text + "' > \"$FIFO_PATH\"\n", 0755);
    Call("/netconf/config", "POST", EncodeLineConfigs({Dhcp(1, "eth0")}));
    Flush();
    EXPECT_THAT(sink->Text(), HasSubstr("Parse new config failed! json"));
    // The damaged hook answer is dropped and the posted list applied as it was.
    EXPECT_EQ(Current(), (LineConfigs{Dhcp(1, "eth0")}));
  }
  // A hook that echoes its input, passwords and all, to both its outputs.
  WriteFile(fs::path(hooks::hooksRoot) / "netconf_modifier", "#!/bin/bash\ntee /dev/stderr\n", 0755);
  Call("/netconf/config", "POST", EncodeLineConfigs({Ppp(2, "eth0", marker)}));
  Flush();
  EXPECT_TRUE(HasNode("ppp2"));
  // The script writes to its standard output and standard error but nothing to the pipe, so the
  // list stays as posted. The log mentions how many lines came, one for the compact list, and not
  // their text.
  EXPECT_THAT(sink->Text(), HasSubstr("hooks stdout: 1 lines"));

  EXPECT_THAT(sink->Text(), Not(HasSubstr(marker)));
  for (const auto& a : answers) EXPECT_THAT(a, Not(HasSubstr(marker)));
}

// The parser would stop at a NUL byte: "[]" and a NUL would wipe every line.
TEST_F(NetConfigTest, NulByteRefusedEverywhere) {
  const LineConfigs lines = {Dhcp(1, "eth0")};
  // The length 3 is given because a NUL would otherwise end the literal and the appended string
  // would be empty.
  WriteFile(PLATFORM_CONFIG_FILE, EncodeLineConfigs(lines) + std::string("\0[]", 3), 0600);
  Start();
  EXPECT_THAT(sink->Text(), HasSubstr("Can not load local netconf: json parse error: NUL byte at byte "));
  EXPECT_EQ(Current(), LineConfigs{});

  ASSERT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(lines)).Code, 0);
  Flush();
  // A line must be in force first; against an empty list, a wrongly accepted "[]" would make no
  // visible difference.
  ASSERT_EQ(Current(), lines);
  // Seven bytes: the brackets are bytes 1 and 2 and the NUL is byte 3, counted from one as in the
  // message below.
  auto r = Call("/netconf/config", "POST", std::string("[]\0junk", 7));
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Message, "json parse error: NUL byte at byte 3");
  platform.SetAnswer({"200 OK", std::string("[]\0junk", 7)});
  EXPECT_EQ(Call("/netconf/update").Code, 111);
  Flush();
  EXPECT_EQ(Current(), lines);
  EXPECT_TRUE(HasNode("wan1"));
}

// GET answers the list with its keys in the order of the file form.
TEST_F(NetConfigTest, GetAnswersKeysInFileOrder) {
  Start();
  // Compares the raw answer text. Call would parse it into nlohmann::json, which sorts object keys
  // and so hides their order.
  EXPECT_EQ(api->Handle({"/netconf/config", "GET", {}, ""}).second, R"({"code":1,"data":null})");
  LineConfig l = Ppp(3, "eth0", "pw");
  l.VlanId = "7";
  ASSERT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs({l})).Code, 0);
  Flush();
  const std::string want =
      R"({"code":1,"data":[{"cardName":"eth0","mac":"","usePhysical":false,"ip":"","mask":"","gateway":"",)"
      R"("v4Proto":"none","enableV6":0,"v6IP":"","v6MaskLen":0,"v6Gateway":"","v6Proto":"none","vlanID":"7",)"
      R"("account":"user3","password":"pw","pppoeAC":"","pppoeService":"","number":3,"disabled":false}]})";
  EXPECT_EQ(api->Handle({"/netconf/config", "GET", {}, ""}).second, want);
}

TEST_F(NetConfigTest, LineLimitFromTheApplicationConfiguration) {
  // Set before Start, so that the limit already applies to the line file read there.
  ctx->Config.MaxLines = 2;
  const LineConfigs three = {Dhcp(1, "eth0"), Dhcp(2, "eth0"), Dhcp(3, "eth1")};
  WriteFile(PLATFORM_CONFIG_FILE, EncodeLineConfigs(three), 0600);
  Start();
  EXPECT_THAT(sink->Text(), HasSubstr("Can not load local netconf: too many lines: 3, most 2 lines are available"));
  // The count is checked on the dispatch thread, after the answer was given, so the refusal
  // appears in the log and not in the code.
  EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(three)).Code, 0);
  Flush();
  EXPECT_THAT(sink->Text(), HasSubstr("invalid line config: too many lines: 3, most 2 lines are available"));
  EXPECT_EQ(Current(), LineConfigs{});
  // Exactly as many lines as the limit allows: two pass where three were refused, so the limit
  // itself is still permitted.
  const LineConfigs two(three.begin(), three.begin() + 2);
  EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(two)).Code, 0);
  Flush();
  EXPECT_EQ(Current(), two);
}

// When lists pile up in the queue (a burst of POSTs), only the newest is
// applied: one tree update, one reconcile request.
TEST_F(NetConfigTest, NewerListSupersedesQueuedOnes) {
  Start();
  std::atomic<bool> blocked = false, release = false;
  // Occupies the dispatch thread until release is set and returns once it is held, so the lists
  // posted afterwards pile up in a known order.
  auto block = [&] {
    blocked = release = false;
    queue->RunInQueue(
        [&] {
          blocked = true;
          WaitFor([&] { return release.load(); }, 10s);
        },
        "test");
    ASSERT_TRUE(WaitFor([&] { return blocked.load(); }, 5s));
  };
  auto burst = [](int n) { return LineConfigs{Dhcp(n, "eth0"), Dhcp(n + 100, "eth1")}; };

  block();
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(burst(n))).Code, 0);
  release = true;
  Flush();
  EXPECT_EQ(Current(), burst(6));
  EXPECT_EQ(reconciler->Count("start_reconcile"), 1u);
  // Lists 1 to 5 are logged as superseded and list 6 is applied, which makes five messages but one
  // tree update and one reconcile request.
  EXPECT_EQ(Occurrences(sink->Text(), "Config update from Local API: superseded by a newer list, not applied"), 5u);
  EXPECT_EQ(Occurrences(sink->Text(), "update desire tree..."), 1u);

  // A sync caller whose list was superseded gets the outcome of the list
  // now in force: when the newer list is refused, its own list takes the
  // place...
  struct Case {
    const char* name;
    LineConfigs newer;
    int code;
    std::string message;
    LineConfigs after;
  };
  const std::vector<Case> cases = {
      {"newer list refused", {Dhcp(3, "eth0"), Dhcp(3, "eth1")}, 0, "", burst(7)},
      {"newer list applied", burst(8), 0, "", burst(8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Take();
    platform.SetAnswer({"200 OK", EncodeLineConfigs(burst(7))});
    block();
    api::SimpleResponse answer;
    // The call waits for an outcome that can not come while the queue is held, so it needs a
    // thread of its own; the test thread has to post the newer list and release the queue
    // meanwhile.
    std::thread caller([&] { answer = Call("/netconf/update"); });
    // Waits until the downloaded list is in the queue. Only then is the next POST certain to be
    // the newer one.
    EXPECT_TRUE(WaitFor([&] { return queue->PendingNormal() == 1; }, 5s));
    EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(c.newer)).Code, 0);
    release = true;
    // The join also makes it correct to read answer, which the other thread wrote.
    caller.join();
    Flush();
    EXPECT_EQ(answer.Code, c.code);
    EXPECT_EQ(answer.Message, c.message);
    EXPECT_EQ(Current(), c.after);
    // Expected in both cases: list 7 is set aside as soon as its turn comes with a newer one
    // queued, before it is known whether that newer list is valid.
    EXPECT_THAT(sink->Text(), HasSubstr("One shot config update: superseded by a newer list, not applied"));
  }

  // A refused list supersedes nothing: a valid list followed by a refused
  // one (a typo in the second POST) is applied, and so is the newest valid
  // one when refused lists come between.
  const LineConfigs refused = {Dhcp(4, "eth0"), Dhcp(4, "eth1")};
  struct Burst {
    std::vector<LineConfigs> posted;
    LineConfigs applied;
  };
  // In the second burst list 11 is set aside, the first refused list changes nothing, list 12
  // takes the place of 11, and when the last refused list is reached list 12 is applied.
  const std::vector<Burst> bursts = {
      {{burst(10), refused}, burst(10)},
      {{burst(11), refused, burst(12), refused, refused}, burst(12)},
  };
  for (const auto& b : bursts) {
    sink->Take();
    block();
    for (const auto& l : b.posted) EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(l)).Code, 0);
    release = true;
    Flush();
    EXPECT_EQ(Current(), b.applied);
    EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), EncodeLineConfigs(b.applied, 1));
    const auto refusals = static_cast<size_t>(std::count(b.posted.begin(), b.posted.end(), refused));
    // Refused lists are still validated and logged one by one, three in the second burst, although
    // a newer list is queued behind the first two.
    EXPECT_EQ(Occurrences(sink->Text(), "invalid line config: line number [4] is duplicated in config"), refusals);
    EXPECT_EQ(Occurrences(sink->Text(), "update desire tree..."), 1u);
  }

  // ...while a failed download carries no list and supersedes nothing.
  block();
  EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(burst(9))).Code, 0);
  platform.SetAnswer({"500 Internal Server Error", ""});
  api::SimpleResponse answer;
  std::thread caller([&] { answer = Call("/netconf/update"); });
  // The POST and the failed download are both queued, the download last; its event must not make
  // list 9 look outdated.
  EXPECT_TRUE(WaitFor([&] { return queue->PendingNormal() == 2; }, 5s));
  release = true;
  caller.join();
  Flush();
  EXPECT_EQ(answer.Code, 111);
  EXPECT_EQ(answer.Message, "server Response: 500 Internal Server Error");
  EXPECT_EQ(Current(), burst(9));
}

TEST_F(NetConfigTest, PlatformTokens) {
  // Sixteen raw characters, the AES-128 key itself; the key file holds them as 32 hexadecimal
  // digits.
  const std::string key = "0123456789ABCDEF";
  const std::string keyFile = PLATFORM_TOKEN_KEY_FILE;
  struct Case {
    const char* name;
    std::string auth;
    bool keyFilePresent;
    std::string header;  // sent Authorization, empty when no request is made
    std::string error;   // start of the answer message, empty on success
  };
  // The error cases fail at different steps: Base64 decoding, a text shorter than the 16-byte IV,
  // decryption with another key, and reading the key file. The first case has no key file on
  // purpose, since a "Bearer" value must not need one.
  const std::vector<Case> cases = {
      {"bearer is sent unchanged", "Bearer abc.def", false, "Bearer abc.def", ""},
      {"protected token", ProtectToken(key, "Bearer decrypted-7"), true, "Bearer decrypted-7", ""},
      {"not base64", "%%%not-base64", true, "",
       "can not download config, token error: illegal base64 data at input byte"},
      {"too short", util::Base64Encode("short"), true, "", "can not download config, token error: "},
      {"wrong key", ProtectToken("FEDCBA9876543210", "Bearer decrypted-7"), true, "",
       "can not download config, token error: "},
      {"no key file", ProtectToken(key, "Bearer decrypted-7"), false, "",
       "can not download config, token error: can not read platform token key: open " + keyFile},
  };
  ctx->Config.MarvixAuth = "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(keyFile);
    // The newline at the end, as an editor would leave it, must not count as part of the key.
    if (c.keyFilePresent) WriteFile(keyFile, util::HexEncode(key) + "\n", 0600);
    ctx->Config.MarvixAuth = c.auth;
    // The platform settings are fixed at start, so each token needs a new module. It is not
    // subscribed to the queue; the start event is handed to it directly on the test thread.
    auto nc = std::make_shared<NetConfig>(clock);
    nc->Notify({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});  // keeps the settings
    platform.SetAnswer({"200 OK", "[]"});
    // The platform keeps requests over all cases, so the check compares with the count from just
    // before the download.
    size_t before = platform.Requests().size();
    auto r = nc->_downloadConfig();
    auto requests = platform.Requests();
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_THAT(requests.back(), HasSubstr("\r\nAuthorization: " + c.header + "\r\n"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().text, ::testing::StartsWith(c.error));
      EXPECT_EQ(requests.size(), before) << "no request without a token";
    }
  }
  // Tokens must stay out of the log in decrypted as well as in configured form, after good and
  // failed cases alike.
  EXPECT_THAT(sink->Text(), Not(HasSubstr("decrypted-7")));
  EXPECT_THAT(sink->Text(), Not(HasSubstr("abc.def")));
}

TEST_F(NetConfigTest, SlowPlatformFailsAfterFiveSeconds) {
  Start();
  // The answer comes after seven seconds, two more than DOWNLOAD_TIMEOUT allows.
  platform.SetAnswer({"200 OK", "[]", 7s});
  auto begin = std::chrono::steady_clock::now();
  auto r = Call("/netconf/update");
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.Code, 111);
  EXPECT_THAT(r.Message, HasSubstr("Timeout was reached"));
  // This runs on real time, not on the manual clock. The lower bound leaves 100 ms for timer
  // tolerance; the upper one lies below seven seconds, so the call did not simply wait for the
  // late answer.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms);
}

TEST_F(NetConfigTest, UpdateTimeoutWhenTheQueueDoesNotAnswer) {
  // Started by hand: the queue never dispatches.
  netconf->Notify({.From = eventqueue::FROM_MAIN, .To = eventqueue::TO_ALL, .Type = eventqueue::EVENT_START, .Data = ctx});
  // The download itself has to succeed, so that the three-second wait for the reply is what fails.
  platform.SetAnswer({"200 OK", EncodeLineConfigs({Dhcp(1, "eth0")})});
  auto begin = std::chrono::steady_clock::now();
  auto r = Call("/netconf/update");
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.Code, 111);
  EXPECT_EQ(r.Message, "Update timeout");
  EXPECT_GE(took, 2900ms);
  // The timeout ends the caller's wait but does not withdraw the event: the list is still queued
  // and would be applied if the queue ran.
  EXPECT_EQ(queue->PendingNormal(), 1u);
}

TEST_F(NetConfigTest, AutoUpdateEveryFiveMinutesWhenSwitchedOn) {
  platform.SetAnswer({"200 OK", EncodeLineConfigs({Dhcp(1, "eth0")})});
  Start();
  // The thread must be asleep before the clock moves; time advanced earlier would not count
  // towards its 300 seconds.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleepers() == 1; }, 5s));

  // Off: the thread wakes and goes back to sleep without a request.
  clock->Advance(300s);
  // The second sleep begins after the first round is over, so an empty request list now means that
  // the round made no request and not that it is still running.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleeps() == 2 && clock->Sleepers() == 1; }, 5s));
  EXPECT_TRUE(platform.Requests().empty());

  EXPECT_EQ(Call("/netconf/auto_update/enable").Code, 0);
  // The switch is changed through the queue, so code 0 does not yet mean that it is on.
  ASSERT_TRUE(WaitFor([&] { return netconf->AutoConfEnabled(); }, 5s));
  EXPECT_TRUE(ctx->Config.EnableAutoConf);
  clock->Advance(299s);
  EXPECT_TRUE(platform.Requests().empty()) << "not before the 300 seconds are over";
  clock->Advance(1s);
  // The third sleep comes after the download has been made and its event posted; Flush then waits
  // until the list is applied.
  ASSERT_TRUE(WaitFor([&] { return clock->Sleeps() == 3 && clock->Sleepers() == 1; }, 10s));
  EXPECT_EQ(platform.Requests().size(), 1u);
  Flush();
  EXPECT_TRUE(HasNode("wan1"));

  // A failed download goes through the update path and changes nothing.
  platform.SetAnswer({"500 Internal Server Error", ""});
  clock->Advance(300s);
  ASSERT_TRUE(WaitFor([&] { return clock->Sleeps() == 4 && clock->Sleepers() == 1; }, 10s));
  Flush();
  EXPECT_THAT(sink->Text(), HasSubstr("Download line config failed: server Response: 500 Internal Server Error"));
  EXPECT_TRUE(HasNode("wan1"));

  EXPECT_EQ(Call("/netconf/auto_update/disable").Code, 0);
  ASSERT_TRUE(WaitFor([&] { return !netconf->AutoConfEnabled(); }, 5s));
  EXPECT_FALSE(ctx->Config.EnableAutoConf);
  clock->Advance(300s);
  ASSERT_TRUE(WaitFor([&] { return clock->Sleeps() == 5 && clock->Sleepers() == 1; }, 10s));
  // One successful and one failed download; the round after switching off added none.
  EXPECT_EQ(platform.Requests().size(), 2u);
}

// An update the queue could not take is answered with an error, not with
// the success of a list that will never be applied.
TEST_F(NetConfigTest, UpdatesTheQueueCanNotTakeAreRefused) {
  Start();
  Block();
  // Fills the queue until a push is refused. This ends because the held dispatch thread takes
  // nothing out, and the events are addressed to a name that no module here has.
  while (queue->PushEvent({.From = "test", .To = "test", .Type = "filler"})) {
  }
  auto posted = Call("/netconf/config", "POST", EncodeLineConfigs({Dhcp(1, "eth0")}));
  EXPECT_EQ(posted.Code, -1);
  EXPECT_EQ(posted.Message, "the line config is not queued: the event queue is full");
  for (const std::string op : {"enable", "disable"}) {
    SCOPED_TRACE(op);
    auto r = Call("/netconf/auto_update/" + op);
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Message, "the auto update switch is not changed: the event queue is full");
  }
  release = true;
  // The fillers have to drain first, or the markers of Flush might find no room.
  ASSERT_TRUE(WaitFor([&] { return queue->PendingNormal() == 0; }, 10s));
  Flush();
  // The refused list must not turn up later, and the switch must still be off: a refusal means
  // that nothing was changed.
  EXPECT_EQ(Current(), LineConfigs{});
  EXPECT_FALSE(netconf->AutoConfEnabled());
  // With room again, the same requests succeed.
  EXPECT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs({Dhcp(1, "eth0")})).Code, 0);
  EXPECT_EQ(Call("/netconf/auto_update/enable").Code, 0);
  Flush();
  EXPECT_EQ(Current(), (LineConfigs{Dhcp(1, "eth0")}));
  EXPECT_TRUE(netconf->AutoConfEnabled());
}

// A list applied while the data directory is full stays in force; it is
// written at the end of the first reconcile pass that finds room, and until
// then the status and the log say it is not saved.
TEST_F(NetConfigTest, ListThatCouldNotBeSavedIsSavedAfterAPass) {
  // The saved state is read through /report/status, which needs the reporting module; it is added
  // before Start so that it sees the start event.
  AddReporter();
  Start();
  auto saved = [&] {
    auto [status, text] = api->Handle({"/report/status", "GET", {}, ""});
    auto j = nlohmann::json::parse(text);
    // A field that is absent counts as not saved, so the positive checks need a real true in the
    // answer.
    return j["data"].value("LineConfigSaved", false);
  };
  // Posts the end of a pass in the reconciler's name, since the Recorder never does; this is the
  // event on which the module tries a failed save again.
  auto pass = [&] {
    (void)queue->PushEvent({.From = eventqueue::MODULE_RECONCILER, .To = eventqueue::TO_OTHERS, .Type = eventqueue::EVENT_RECONCILE_END});
    Flush();
  };
  const LineConfigs before = {Dhcp(1, "eth0")};
  const LineConfigs after = {Dhcp(1, "eth0"), Dhcp(2, "eth1")};
  ASSERT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(before)).Code, 0);
  Flush();

  // A small file system over the data directory, holding the saved list and
  // filled up.
  ASSERT_EQ(::mount("qel-netconf-test", kDataDir.c_str(), "tmpfs", 0, "size=32k"), 0) << std::strerror(errno);
  // Unmounts in the destructor, so a failed ASSERT does not leave the full file system over the
  // data directory. MNT_DETACH works even when something in it is still open.
  struct Unmount {
    ~Unmount() { ::umount2(kDataDir.c_str(), MNT_DETACH); }
  } unmount;
  // The mount hides the file saved before, so the same list is written again to match what the
  // module believes is stored.
  WriteFile(PLATFORM_CONFIG_FILE, EncodeLineConfigs(before, 1), 0600);
  const std::string filler = kDataDir / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'x');
  // Writes until the file system takes no more; 32k has room for fewer than eight of these
  // 4096-byte blocks besides the saved list.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
  ASSERT_TRUE(saved());

  ASSERT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs(after)).Code, 0);
  Flush();
  EXPECT_EQ(Current(), after);
  EXPECT_TRUE(HasNode("wan2"));
  // The failed save must leave the old file whole, so that a restart now would still find a valid
  // list.
  EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), EncodeLineConfigs(before, 1));
  EXPECT_FALSE(saved());
  pass();
  pass();
  EXPECT_FALSE(saved());
  const std::string log = sink->Text();
  // Three attempts have failed, one from the POST and one from each pass, yet each of these texts
  // is in the log once, so a full disk does not flood it.
  EXPECT_EQ(Occurrences(log, "can not save the current config to file: " + std::string(PLATFORM_CONFIG_FILE)), 1u);
  EXPECT_EQ(Occurrences(log, "the line config in force is not saved"), 1u);
  EXPECT_THAT(log, HasSubstr("No space left on device"));

  fs::remove(filler);
  pass();
  // Nobody posted a list again; the end of the pass alone brought the file up to date.
  EXPECT_EQ(ReadFile(PLATFORM_CONFIG_FILE), EncodeLineConfigs(after, 1));
  EXPECT_TRUE(saved());
  EXPECT_THAT(sink->Text(), HasSubstr("the line config in force is saved to " + std::string(PLATFORM_CONFIG_FILE) + " now"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(kDataDir)) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::ElementsAre("platform-config.json")) << "no temporary files left behind";
}

// A line removed from the list takes its connectivity history with it: a
// later line with the same device name starts from nothing. The history is
// the reporting module's, so both modules run as the daemon wires them.
TEST_F(NetConfigTest, RemovedLinesLoseTheirConnectivityHistory) {
  auto reporter = AddReporter();
  Start();
  ASSERT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs({Dhcp(1, "eth0"), Ppp(2, "eth0", "pw")})).Code, 0);
  Flush();
  for (const char* dev : {"wan1", "wan2", "ppp2"}) {
    common::ConnCheckResult r;
    r.Device = dev;
    r.Time = std::chrono::system_clock::now();
    r.V4Connected = true;
    ctx->ConnHistory->PushResult(r);
  }
  ASSERT_EQ(Call("/netconf/config", "POST", EncodeLineConfigs({Dhcp(1, "eth0")})).Code, 0);
  Flush();
  EXPECT_EQ(ctx->ConnHistory->ResultCount("ppp2"), 0u);
  EXPECT_EQ(ctx->ConnHistory->ResultCount("wan2"), 0u);
  EXPECT_EQ(ctx->ConnHistory->ResultCount("wan1"), 1u) << "the line that stays keeps its history";
  // The announcements of the desired tree start no work of their own: one
  // reconcile request per list, no connectivity checks.
  EXPECT_EQ(reconciler->Count("start_reconcile"), 2u);
  // With zero workers a check that was requested would still be waiting here, so zero means that
  // none was asked for.
  EXPECT_EQ(reporter->PendingChecks(), 0u);
}

}  // namespace
}  // namespace qel::netconf
