// The mail provider's client and the invitation mail against the fake mail
// provider over TLS with the test CA.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlecoast/core/json.hpp"
#include "brindlecoast/net/task.hpp"
#include "pelmora_shell/billing.hpp"
#include "pelmora_shell/notices/mail.hpp"
#include "support/environment.hpp"
#include "support/fake_mail/fake_mail.hpp"
#include "support/fake_provider/test_ca.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"

namespace {

namespace core = brindlecoast::core;
namespace net = brindlecoast::net;
namespace notices = pelmora_shell::notices;
using core::Json;
using notices::MailFailed;
using test_support::FakeMail;
using test_support::MailAnswer;
using test_support::ScopedEnv;

constexpr const char* kKey = "re_test_9f8e7d6c5b4a";

struct Certificates {
  test_support::ScratchDir dir{"pelmora-mail-"};
  test_support::TestCertificates files = test_support::make_test_certificates(dir.path());
};

class MailTest : public ::testing::Test {
 protected:
  Certificates tls;
  FakeMail fake{{tls.files.cert_file.string(), tls.files.key_file.string(), (tls.dir / "mail.jsonl").string(), kKey, 0}};

  notices::ResendSender sender(double timeout = notices::SEND_TIMEOUT, std::string reply_to = "help@example.org") {
    return notices::ResendSender(kKey, "Pelmora <hello@example.org>", std::move(reply_to),
                                 {fake.url(), tls.files.ca_file.string(), timeout});
  }
};

// What a failed send raised; nothing when it returned.
std::optional<MailFailed> failure_of(const notices::ResendSender& sender, const std::string& to = "bob@example.com") {
  try {
    sender.send(to, "Hello", "Body\n");
  } catch (const MailFailed& failed) {
    return failed;
  }
  return std::nullopt;
}

TEST_F(MailTest, OneRequestOfTheProvidersFormCarryingTheKeyOnlyInItsHeader) {
  sender(notices::SEND_TIMEOUT, "").send("bob@example.com", "Join Acme Corp on Pelmora", "line one\n\nline \"two\"\n");
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/emails");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Members in this order; one recipient as a list of one; an empty
  // reply-to still present.
  EXPECT_EQ(requests[0].body,
            R"({"from":"Pelmora <hello@example.org>","to":["bob@example.com"],"subject":"Join Acme Corp on Pelmora",)"
            R"("text":"line one\n\nline \"two\"\n","reply_to":""})");
  ASSERT_EQ(fake.mails().size(), 1u);
  const std::string log = test_support::read_file(tls.dir / "mail.jsonl");
  EXPECT_NE(log.find(R"("status":202)"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
}

TEST_F(MailTest, AnswersOutsideTwoHundredsAreRefusalsWithTheirStatus) {
  FakeMail elsewhere;
  struct Case {
    MailAnswer answer;
    std::optional<int> refused;  // nothing: the send returns
  };
  MailAnswer redirect;
  redirect.takes = false;
  redirect.reply.status = 301;
  redirect.reply.headers = {{"location", elsewhere.url() + "/emails"}};
  const std::vector<Case> cases = {
      {MailAnswer::accept(), std::nullopt},
      {MailAnswer::from_json(Json(std::int64_t{200})), std::nullopt},
      {MailAnswer::from_json(Json(std::int64_t{299})), std::nullopt},
      {MailAnswer::refuse(422), 422},
      {MailAnswer::refuse(500), 500},
      {MailAnswer::refuse(429), 429},
      {MailAnswer::refuse(300), 300},
      {redirect, 301},
  };
  const auto mailer = sender();
  for (const Case& c : cases) {
    fake.script(c.answer);
    const auto failed = failure_of(mailer);
    if (!c.refused) {
      EXPECT_FALSE(failed) << failed->what();
      continue;
    }
    ASSERT_TRUE(failed) << *c.refused;
    EXPECT_EQ(failed->kind(), MailFailed::Kind::Refused);
    EXPECT_EQ(failed->status(), *c.refused);
    EXPECT_FALSE(failed->maybe_taken());
    EXPECT_EQ(std::string(failed->what()).find(kKey), std::string::npos);
  }
  EXPECT_EQ(fake.requests().size(), cases.size());
  // The redirect's target never heard of the mail.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(MailTest, AFailureChangesNothingForTheNextSend) {
  const auto mailer = sender();
  fake.script(MailAnswer::refuse(500));
  EXPECT_TRUE(failure_of(mailer));
  EXPECT_FALSE(failure_of(mailer));
  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].header("authorization"), requests[1].header("authorization"));
}

TEST_F(MailTest, ConnectionsThatNeverCarriedTheRequestAreUnsent) {
  // A peer whose certificate does not chain to the CA given: the handshake
  // fails before a byte of the request leaves.
  Certificates other;
  const notices::ResendSender untrusted(kKey, "a@example.org", "", {fake.url(), other.files.ca_file.string(), 5});
  // Nothing listens on a port held closed.
  const test_support::ClosedPort nothing;
  const notices::ResendSender nobody(kKey, "a@example.org", "", {nothing.url(), "", 5});
  for (const auto* mailer : {&untrusted, &nobody}) {
    const auto failed = failure_of(*mailer);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), MailFailed::Kind::Unsent) << failed->what();
    EXPECT_FALSE(failed->maybe_taken());
    EXPECT_EQ(failed->status(), 0);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(fake.mails().empty());
}

TEST_F(MailTest, TheAuthoritiesAreReadAgainWhenTheirFileChanges) {
  const auto ca = tls.dir / "trusted.pem";
  std::filesystem::copy_file(tls.files.ca_file, ca);
  const notices::ResendSender mailer(kKey, "a@example.org", "", {fake.url(), ca.string(), 5});
  const notices::ResendSender missing(kKey, "a@example.org", "", {fake.url(), (tls.dir / "none.pem").string(), 5});
  EXPECT_FALSE(failure_of(mailer));
  // Another authority in its place (a later modification time, whatever the
  // file system's clock granularity): the fake's certificate no longer
  // passes, and passes again once the file is put back.
  Certificates other;
  const auto replace = [&](const std::filesystem::path& from, int later) {
    const auto stamp = std::filesystem::last_write_time(ca);
    std::filesystem::copy_file(from, ca, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::last_write_time(ca, stamp + std::chrono::seconds(later));
  };
  replace(other.files.ca_file, 1);
  auto failed = failure_of(mailer);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), MailFailed::Kind::Unsent) << failed->what();
  replace(tls.files.ca_file, 1);
  EXPECT_FALSE(failure_of(mailer));
  failed = failure_of(missing);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), MailFailed::Kind::Unsent) << failed->what();
  EXPECT_EQ(fake.mails().size(), 2u);
}

TEST_F(MailTest, AnAnswerLostAfterTheRequestWentOutMayHaveBeenTaken) {
  MailAnswer reset;
  reset.reply.reset_before_head = true;
  // The phase limit is generous enough for a loaded machine's handshake and
  // far below the wait.
  for (const MailAnswer& answer : {MailAnswer::stall(), reset, MailAnswer::wait(120000)}) {
    fake.script(answer);
    const auto failed = failure_of(sender(4));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), MailFailed::Kind::Lost) << failed->what();
    EXPECT_TRUE(failed->maybe_taken());
  }
  // Each had taken its mail before going quiet.
  EXPECT_EQ(fake.mails().size(), 3u);
}

TEST_F(MailTest, AnAnswerDueAfterThirtySecondsIsGivenUpAtTheTwentySecondPhaseLimit) {
  fake.script(MailAnswer::wait());
  const auto start = std::chrono::steady_clock::now();
  const auto failed = failure_of(sender());
  const auto waited = std::chrono::steady_clock::now() - start;
  // Lost rather than sent: the sender stopped listening before the fake's
  // 202 at 30 s; and not before its own limit.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), MailFailed::Kind::Lost) << failed->what();
  EXPECT_GE(waited, std::chrono::milliseconds(19900));
}

TEST_F(MailTest, TheKeyAppearsInNoFailureMessageLogOrStandardError) {
  const std::string err_file = (tls.dir / "stderr").string();
  const int saved = ::dup(2);
  const int file = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  std::vector<std::string> messages;
  fake.script(MailAnswer::refuse(401));
  fake.script(MailAnswer::stall());
  for (double timeout : {5.0, 0.3}) {
    if (auto failed = failure_of(sender(timeout))) messages.push_back(failed->what());
  }
  const test_support::ClosedPort nothing;
  const notices::ResendSender nobody(kKey, "a@example.org", "", {nothing.url(), "", 5});
  if (auto failed = failure_of(nobody)) messages.push_back(failed->what());
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  ASSERT_EQ(messages.size(), 3u);
  for (const std::string& message : messages) EXPECT_EQ(message.find(kKey), std::string::npos) << message;
  EXPECT_EQ(test_support::read_file(err_file).find(kKey), std::string::npos);
  EXPECT_EQ(test_support::read_file(tls.dir / "mail.jsonl").find(kKey), std::string::npos);
  std::ostringstream shown;
  shown << sender().api_key();
  EXPECT_EQ(shown.str(), "[secret]");
}

TEST(MailBase, OnlyHttpsOrLoopbackHttpWithoutCredentialsQueryOrFragment) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://api.resend.com", true},
      {"https://mail.example.com:8443/v2/", true},
      {"http://127.0.0.1:4000", true},
      {"http://127.9.9.9", true},
      {"http://localhost:4000", true},
      {"http://[::1]:4000", true},
      {"http://mail.example.com", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.1.example.com", false},
      {"ftp://mail.example.com", false},
      {"https://", false},
      {"mail.example.com", false},
      {"https://user:pass@mail.example.com", false},
      {"https://mail.example.com?x=1", false},
      {"https://mail.example.com#frag", false},
  };
  for (const auto& [base, usable] : cases) {
    if (usable) {
      EXPECT_NO_THROW(notices::ResendSender("k", "f", "r", {base, "", 1})) << base;
    } else {
      try {
        notices::ResendSender("k", "f", "r", {base, "", 1});
        ADD_FAILURE() << base;
      } catch (const core::InvalidValue& refused) {
        EXPECT_NE(std::string(refused.what()).find("PELMORA_RESEND_API_BASE"), std::string::npos);
      }
    }
  }
}

TEST(MailPlain, HttpToLoopbackSendsWithoutTls) {
  FakeMail plain;
  const notices::ResendSender mailer(kKey, "a@example.org", "", {plain.url(), "/nonexistent/ca.pem", 5});
  EXPECT_FALSE(failure_of(mailer));
  EXPECT_EQ(plain.mails().size(), 1u);
}

TEST_F(MailTest, ABasesPathPrefixIsKept) {
  const notices::ResendSender mailer(kKey, "a@example.org", "", {fake.url() + "/v1/", tls.files.ca_file.string(), 5});
  fake.answer(MailAnswer::accept());
  failure_of(mailer);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/v1/emails");
}

TEST(SenderFromEnv, ReadsTheKeyFirstAndTheAddressesAsTheyAre) {
  struct Case {
    std::optional<std::string> key, from, reply_to;
    bool present;
    std::string want_from, want_reply_to;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "x@example.org", "y@example.org", false, "", ""},
      {"", "x@example.org", "y@example.org", false, "", ""},
      {"k", std::nullopt, std::nullopt, true, notices::DEFAULT_MAIL_FROM, notices::DEFAULT_MAIL_REPLY_TO},
      {"k", " Team <x@example.org> ", "", true, " Team <x@example.org> ", ""},
  };
  for (const Case& c : cases) {
    ScopedEnv key("PELMORA_RESEND_API_KEY", c.key);
    ScopedEnv from("PELMORA_MAIL_FROM", c.from);
    ScopedEnv reply_to("PELMORA_MAIL_REPLY_TO", c.reply_to);
    // Not read without a key, so a bad one does no harm then.
    ScopedEnv base("PELMORA_RESEND_API_BASE", c.present ? std::nullopt : std::optional<std::string>("ftp://x"));
    const auto sender = notices::sender_from_env();
    ASSERT_EQ(sender.has_value(), c.present);
    if (!sender) continue;
    EXPECT_EQ(sender->api_key().reveal(), *c.key);
    EXPECT_EQ(sender->sender(), c.want_from);
    EXPECT_EQ(sender->reply_to(), c.want_reply_to);
    EXPECT_EQ(sender->options().api_base, notices::DEFAULT_API_BASE);
    EXPECT_EQ(sender->options().timeout, notices::SEND_TIMEOUT);
  }
}

TEST(SenderFromEnv, TakesTheBaseAndCaFileAndRefusesAnUnusableBase) {
  ScopedEnv key("PELMORA_RESEND_API_KEY", "k");
  {
    ScopedEnv base("PELMORA_RESEND_API_BASE", "http://127.0.0.1:9");
    ScopedEnv ca("PELMORA_CA_FILE", "/tmp/ca.pem");
    const auto sender = notices::sender_from_env();
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->options().api_base, "http://127.0.0.1:9");
    EXPECT_EQ(sender->options().ca_file, "/tmp/ca.pem");
  }
  {
    ScopedEnv base("PELMORA_RESEND_API_BASE", "");
    ScopedEnv ca("PELMORA_CA_FILE", "");
    const auto sender = notices::sender_from_env();
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->options().api_base, notices::DEFAULT_API_BASE);
    EXPECT_EQ(sender->options().ca_file, "");
  }
  ScopedEnv base("PELMORA_RESEND_API_BASE", "http://mail.example.com");
  EXPECT_THROW(notices::sender_from_env(), core::InvalidValue);
}

TEST_F(MailTest, SendsFromManyThreadsAtOnceConcurrent) {
  const auto mailer = sender();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        if (failure_of(mailer, "u" + std::to_string(t) + "-" + std::to_string(i) + "@example.com")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake.mails().size(), 12u);
}

// ---- The invitation mail ----------------------------------------------------------

TEST(InvitationMail, LinkAndTextAsTheInviteeReadsThem) {
  const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";
  const std::string link = notices::invitation_link(token);
  EXPECT_EQ(link, std::string(pelmora_shell::billing::DEFAULT_SITE_URL) + "/app.html?invite=" + token);
  {
    // The variable never moves the link: it is the product's own site.
    ScopedEnv origin("PELMORA_SITE_ORIGIN", "https://evil.example");
    EXPECT_EQ(notices::invitation_link(token), link);
  }
  const auto mail = notices::invitation_mail("bob@example.com", "alice@example.com", "Acme Corp", link);
  EXPECT_EQ(mail.subject, "Join Acme Corp on Pelmora");
  EXPECT_EQ(mail.text,
            "alice@example.com invited you to the Acme Corp organization on Pelmora.\n\nAccept: " + link +
                "\n\nSign in with Google as bob@example.com to join. The link works once and expires in 7 days.\n");
  const auto anonymous = notices::invitation_mail("bob@example.com", "", "Acme Corp", link);
  EXPECT_EQ(anonymous.text.rfind("A teammate invited you to the Acme Corp organization on Pelmora.\n\n", 0), 0u);
  EXPECT_EQ(anonymous.subject, mail.subject);
}

bool invite(const notices::ResendSender* sender) {
  std::optional<bool> emailed;
  net::EventLoop loop(2);
  loop.run([](const notices::ResendSender* mailer, std::optional<bool>& out) -> net::Task<void> {
    out = co_await notices::send_invitation(mailer, "bob@example.com", "alice@example.com", "Acme Corp",
                                            notices::invitation_link("t0k3n"));
  }(sender, emailed));
  return emailed.value();
}

TEST_F(MailTest, AnInvitationIsEmailedOnlyWhenTheProviderTookIt) {
  EXPECT_FALSE(invite(nullptr));
  EXPECT_TRUE(fake.requests().empty());

  const auto mailer = sender(4);
  EXPECT_TRUE(invite(&mailer));
  const auto mails = fake.mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails[0];
  EXPECT_EQ(core::dumps(*mail.find("to")), R"(["bob@example.com"])");
  EXPECT_EQ(mail.find("subject")->as_string(), "Join Acme Corp on Pelmora");
  const std::string& text = mail.find("text")->as_string();
  EXPECT_EQ(text.substr(0, text.find('\n')), "alice@example.com invited you to the Acme Corp organization on Pelmora.");

  for (const MailAnswer& answer : {MailAnswer::refuse(500), MailAnswer::refuse(422), MailAnswer::stall()}) {
    fake.script(answer);
    EXPECT_FALSE(invite(&mailer));
  }
  EXPECT_EQ(fake.requests().size(), 4u);
}

// ---- The fake as a process ------------------------------------------------------------

TEST(FakeMailProcess, ServesTlsWithItsAnswerAndLogsWithoutTheKey) {
  test_support::ScratchDir dir("pelmora-fake-mail-");
  const std::string out = (dir / "out").string();
  const pid_t pid = test_support::start_process({test_support::built_executable("tests/fake-mail"), "--tls-dir",
                                                 (dir / "tls").string(), "--answer", "500", "--log",
                                                 (dir / "log.jsonl").string()},
                                                out);
  ASSERT_GT(pid, 0);
  int port = 0;
  std::string ca;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const std::string text = test_support::read_file(out);
        const std::size_t at = text.find("port ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        port = std::stoi(text.substr(at + 5));
        ca = text.substr(3, text.find('\n') - 3);
        return true;
      },
      std::chrono::seconds(20)));
  const notices::ResendSender mailer(kKey, "a@example.org", "", {"https://localhost:" + std::to_string(port), ca, 5});
  const auto failed = failure_of(mailer);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status(), 500);
  const std::string log = test_support::read_file(dir / "log.jsonl");
  EXPECT_NE(log.find(R"("status":500,"taken":false)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(\"to\":[\"bob@example.com\"])"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(test_support::read_file(out).find(kKey), std::string::npos);
}

}  // namespace
