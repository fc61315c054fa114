// The composed message read back by Python's email package.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/mail/mail_check.h"
#include "tools/mail.h"

namespace crontab::tools {
namespace {

using mailcheck::CheckMessage;
using mailcheck::FromHex;

const char kUser[] = "mailer@example.test";
// The instant is midnight UTC, so the Date text made from it depends on the process time zone.
// WholeMessageByteForByte pins TZ for that reason; the other tests compare no date text.
const std::time_t kDate = 1706140800;  // Thu, 25 Jan 2024 08:00:00 +0800

// The 256 byte values are followed by CRLF "." CRLF, the sequence that ends DATA in SMTP, and by a
// line of two dots. An encoding that lets raw bytes or bare dot lines through would show up in the
// round trip.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + "\r\n.\r\n..\n";
}

// The first recipient is listed again at the end on purpose: the To header is expected to keep the
// repeat. The title has a directory in front, of which the attachment name must keep nothing.
Mail RankingMail() {
  Mail m;
  m.To = {"ops@example.com", "boss@example.com", "ops@example.com"};
  m.Subject = "202312月捕鱼排行统计";
  m.Body = m.Subject;
  m.AttachmentTitle = "reports/20240125-fishranking.csv";
  m.AttachmentBody = "用户ID,充值金额\r\n1001,5000\r\n1002,4999\r\n";
  return m;
}

// EXPECT is used because ASSERT needs a function that returns void. On failure the caller gets an
// empty object, so a lookup in it yields null and fails the caller's own checks.
nlohmann::json Composed(const Mail& mail) {
  auto bytes = ComposeMail(kUser, mail, kDate);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  if (!bytes.ok()) return nlohmann::json::object();
  auto parsed = CheckMessage(*bytes);
  EXPECT_TRUE(parsed.ok()) << parsed.error().text();
  return parsed.ok() ? *parsed : nlohmann::json::object();
}

TEST(ComposeMailTest, HeadersOfTheRankingMail) {
  nlohmann::json m = Composed(RankingMail());
  // Stop here on the empty object of a failed Composed: get<std::string>() further down would
  // throw on a null.
  ASSERT_TRUE(m.contains("headers"));
  EXPECT_EQ(m["headers"]["From"], "\"System messages\" <mailer@example.test>");
  EXPECT_EQ(m["from_name"], "System messages");
  EXPECT_EQ(m["from_addr"], kUser);
  EXPECT_EQ(m["to"], nlohmann::json({"ops@example.com", "boss@example.com", "ops@example.com"}));
  EXPECT_EQ(m["subject"], "202312月捕鱼排行统计");
  // The "subject" field is the decoded text, while this is the raw header. rfind with position 0
  // tests for a prefix, so the header must begin with an encoded word.
  EXPECT_EQ(m["headers"]["Subject"].get<std::string>().rfind("=?UTF-8?Q?", 0), 0u);
  EXPECT_EQ(m["headers"]["Mime-Version"], "1.0");
  EXPECT_TRUE(m["date_ok"]);
  EXPECT_EQ(m["defects"], nlohmann::json::array());
}

// The type must follow the extension, with application/octet-stream for an unknown one. Empty
// content still has to give a second part, since the title decides whether there is an attachment.
TEST(ComposeMailTest, AttachmentFollowsTheHtmlBody) {
  const struct {
    std::string title, content, want_name, want_type;
  } cases[] = {
      {"reports/20240125-fishranking.csv", "用户ID,充值金额\r\n1001,5000\r\n",
       "20240125-fishranking.csv", "text/csv"},
      {"dump.no-such-extension", AllBytes(), "dump.no-such-extension", "application/octet-stream"},
      {"report.pdf", "%PDF-1.4\n", "report.pdf", "application/pdf"},
      {"empty.csv", "", "empty.csv", "text/csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Mail mail = RankingMail();
    mail.AttachmentTitle = c.title;
    mail.AttachmentBody = c.content;
    nlohmann::json m = Composed(mail);
    EXPECT_EQ(m["content_type"], "multipart/mixed");
    ASSERT_EQ(m["parts"].size(), 2u);
    const auto& body = m["parts"][0];
    EXPECT_EQ(body["content_type"], "text/html");
    EXPECT_EQ(body["charset"], "utf-8");
    EXPECT_EQ(body["transfer_encoding"], "quoted-printable");
    EXPECT_TRUE(body["disposition"].is_null());
    // Contents travel as hex because JSON strings hold Unicode text and could not carry the raw
    // bytes of AllBytes.
    EXPECT_EQ(FromHex(body["hex"]), mail.Body);
    const auto& att = m["parts"][1];
    EXPECT_EQ(att["content_type"], c.want_type);
    EXPECT_EQ(att["disposition"], "attachment");
    EXPECT_EQ(att["filename"], c.want_name);
    EXPECT_EQ(att["name"], c.want_name);
    EXPECT_EQ(att["transfer_encoding"], "base64");
    EXPECT_EQ(FromHex(att["hex"]), c.content);
    EXPECT_EQ(m["defects"], nlohmann::json::array());
  }
}

TEST(ComposeMailTest, WithoutTitleASingleHtmlPart) {
  Mail mail = RankingMail();
  mail.AttachmentTitle.clear();  // the content is ignored
  // The body gathers the hard cases of quoted-printable: non-ASCII text, a line starting with a
  // dot, a run of 200 that needs soft breaks, a blank before a line end, and a literal '='.
  mail.Body = "<p>日报</p>\r\n.starts with a dot\r\n" + std::string(200, 'x') + " \r\na=b\r\n";
  nlohmann::json m = Composed(mail);
  EXPECT_EQ(m["content_type"], "text/html");
  EXPECT_EQ(m["headers"]["Mime-Version"], "1.0");
  EXPECT_EQ(m["subject"], mail.Subject);
  ASSERT_EQ(m["parts"].size(), 1u);
  EXPECT_EQ(m["parts"][0]["charset"], "utf-8");
  EXPECT_EQ(m["parts"][0]["transfer_encoding"], "quoted-printable");
  EXPECT_EQ(FromHex(m["parts"][0]["hex"]), mail.Body);
  EXPECT_EQ(m["defects"], nlohmann::json::array());
}

TEST(ComposeMailTest, AsciiSubjectStaysAsItIs) {
  Mail mail = RankingMail();
  mail.Subject = "Daily ranking 20240125";
  nlohmann::json m = Composed(mail);
  EXPECT_EQ(m["headers"]["Subject"], "Daily ranking 20240125");
}

// The bytes themselves, written by hand: the same mail and date always give
// the same message.
TEST(ComposeMailTest, WholeMessageByteForByte) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer only tells whether TZ was set.
  const std::string saved_tz = saved ? saved : "";
  setenv("TZ", "Asia/Shanghai", 1);
  // localtime_r need not reread TZ by itself, so the change is applied explicitly.
  tzset();
  const std::string head =
      "From: \"System messages\" <mailer@example.test>\r\n"
      "To: ops@example.com, boss@example.com\r\n"
      "Subject: =?UTF-8?Q?=E6=97=A5=E6=8A=A5?=\r\n"
      "Date: Thu, 25 Jan 2024 08:00:00 +0800\r\n"
      "Mime-Version: 1.0\r\n";
  // The text ends in "." without a CRLF. The cases add that CRLF, either as the end of the message
  // or in front of the next boundary line.
  const std::string html =
      "Content-Type: text/html; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "<p>a=3Db</p>\r\n"
      ".";
  // In the first case the title is empty, so "ignored" must not appear anywhere. In the second,
  // Content-Type comes before the shared headers, and the 13 attachment bytes become 20 base64
  // characters.
  const struct {
    const char* what;
    std::string title, content, want;
  } cases[] = {
      {"single part", "", "ignored", head + html + "\r\n"},
      {"with attachment", "reports/r.csv", "id,fee\r\n1,2\r\n",
       "Content-Type: multipart/mixed; boundary=\"=_crontab-report-mail\"\r\n" + head +
           "\r\n"
           "--=_crontab-report-mail\r\n" +
           html +
           "\r\n"
           "--=_crontab-report-mail\r\n"
           "Content-Disposition: attachment; filename=\"r.csv\"\r\n"
           "Content-Type: text/csv; charset=UTF-8; name=\"r.csv\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "\r\n"
           "aWQsZmVlDQoxLDINCg==\r\n"
           "\r\n"
           "--=_crontab-report-mail--\r\n"},
  };
  for (const auto& c : cases) {
    Mail mail{
        {"ops@example.com", "boss@example.com"}, "日报", "<p>a=b</p>\r\n.", c.title, c.content};
    auto bytes = ComposeMail(kUser, mail, kDate);
    ASSERT_TRUE(bytes.ok()) << bytes.error().text();
    EXPECT_EQ(*bytes, c.want) << c.what;
  }
  // An unset TZ has to be unset again: an empty TZ means UTC, not the system's own zone.
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Values with a line break are refused, not cleaned up, and the error text says which value was at
// fault.
TEST(ComposeMailTest, RefusesMailsThatCannotBeSent) {
  const struct {
    const char* what;
    Mail mail;
    std::string want;
  } cases[] = {
      {"no recipients", Mail{{}, "s", "b", "", ""}, "smtp: no recipients"},
      {"recipient with a line break", Mail{{"a@x.test\r\nRCPT TO:<b@x.test>"}, "s", "b", "", ""},
       "smtp: recipient holds a line break or NUL"},
      {"attachment name with a line break", Mail{{"a@x.test"}, "s", "b", "a\r\nX-Evil: 1", "z"},
       "smtp: attachment name holds a line break or NUL"},
  };
  for (const auto& c : cases) {
    auto bytes = ComposeMail(kUser, c.mail, kDate);
    ASSERT_FALSE(bytes.ok()) << c.what;
    EXPECT_EQ(bytes.error().text(), c.want) << c.what;
  }
  // The sender and the message id are arguments of their own and not fields of Mail, so they are
  // tried outside the table.
  auto bad_user = ComposeMail("a@x.test\r\nDATA", RankingMail(), kDate);
  ASSERT_FALSE(bad_user.ok());
  EXPECT_EQ(bad_user.error().text(), "smtp: sender holds a line break or NUL");
  auto bad_id = ComposeMail(kUser, RankingMail(), kDate, "<a@x.test>\r\nBcc: b@x.test");
  ASSERT_FALSE(bad_id.ok());
  EXPECT_EQ(bad_id.error().text(), "smtp: message id holds a line break or NUL");
}

// A Message-ID given is the header after the date; fresh ones differ and
// name the sender's domain.
TEST(ComposeMailTest, MessageID) {
  auto bytes = ComposeMail(kUser, RankingMail(), kDate, "<20240125000000.ab@example.test>");
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  // The neighbours on both sides are part of the search text, which fixes the header's place and
  // proves that it starts a line.
  EXPECT_NE(bytes->find("\r\nMessage-ID: <20240125000000.ab@example.test>\r\nMime-Version: 1.0"),
            std::string::npos)
      << *bytes;
  EXPECT_EQ(ComposeMail(kUser, RankingMail(), kDate)->find("Message-ID"), std::string::npos);
  const std::string a = NewMessageID("mailer@example.test", kDate);
  // Sender and time are the same in both calls, so the ids must differ by something other than the
  // arguments.
  EXPECT_NE(a, NewMessageID("mailer@example.test", kDate));
  EXPECT_TRUE(a.starts_with("<") && a.ends_with("@example.test>")) << a;
}

}  // namespace
}  // namespace crontab::tools
