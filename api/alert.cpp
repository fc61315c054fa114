/*
 * Builds the HTML alert mails and passes them to the context's mailer. Both public senders take
 * the same path: they stop early when the configuration lists no addresses, have a builder compose
 * the mail, then give it to one shared helper that sends it, logs the outcome and returns the
 * error. The builders get recipients and host as arguments and read no context, so their result
 * depends only on what they are given.
 */
#include "api/alert.h"

#include <chrono>

#include "api/mail.h"
#include "pkg/log/log.h"
#include "utils/host.h"

namespace crontab::api {
namespace {

// The most of an error text a mail carries.
constexpr size_t kMaxErrorText = 4096;

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a<b" becomes "a&lt;b". Bytes outside the four cases, UTF-8 sequences included, are
// copied unchanged.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The limit counts bytes and excludes the marker: a text of 4096 bytes stays whole, one of 5000
// becomes 4096 plus the four of " ...".
std::string cut(const Error& err) {
  std::string what = err.text();
  if (what.size() > kMaxErrorText) what = what.substr(0, kMaxErrorText) + " ...";
  return what;
}

}  // namespace

tools::Mail AlertMail(const std::vector<std::string>& to, const std::string& brand,
                      const std::string& job, const ctime::Time& firing, const Error& err,
                      const std::string& host) {
  const std::string when = firing.Format("%Y-%m-%d %H:%M");
  // Cut before escaping, so the limit cannot fall inside an entity. The escaped text may therefore
  // be longer than the limit, as one "&" grows to five bytes.
  const std::string what = cut(err);
  tools::Mail mail;
  mail.To = to;
  mail.Subject = "crontab: " + job + " failed (" + brand + ", firing " + when + ")";
  mail.Body = "<p>The job <b>" + escapeHTML(job) + "</b> of brand " + escapeHTML(brand) +
              " failed in its run for the firing of " + when + " on " +
              escapeHTML(host.empty() ? "an unknown host" : host) +
              ".</p>\n<p>What failed:</p>\n<pre>" + escapeHTML(what) +
              "</pre>\n<p>The service's log has the details. This firing is not reported "
              "again.</p>\n";
  return mail;
}

namespace {

Error send(const Context& ctx, const tools::Mail& mail, const std::string& about) {
  // The mail's time comes from the context's clock, so a run on a manual clock passes that clock's
  // time.
  Error sent = ctx.mailer->Send(ServerFromConfig(ctx.conf->Mail), mail,
                                std::chrono::system_clock::to_time_t(ctx.clock->Now()));
  if (sent) {
    log::Error("alert mail for " + about + " not sent:", sent);
  } else {
    log::Info("alert mail for " + about + " sent to", mail.To.size(), "addresses");
  }
  return sent;
}

}  // namespace

Error SendAlert(const Context& ctx, const std::string& brand, const std::string& job,
                const ctime::Time& firing, const Error& err) {
  const std::vector<std::string>& to = ctx.conf->AlertMailTo;
  // Having no addresses counts as success, and the host name is not looked up.
  if (to.empty()) return Error();
  return send(ctx, AlertMail(to, brand, job, firing, err, utils::HostName()), job);
}

tools::Mail ConfigAlertMail(const std::vector<std::string>& to, const std::string& what,
                            const Error& err, const std::string& host) {
  tools::Mail mail;
  mail.To = to;
  // The parentheses are needed because + binds tighter than ?:, which would otherwise take the
  // whole concatenation as its condition.
  mail.Subject = "crontab: configuration refused on " + (host.empty() ? "an unknown host" : host);
  mail.Body = "<p>" + escapeHTML(what) + ".</p>\n<p>What failed:</p>\n<pre>" +
              escapeHTML(cut(err)) +
              "</pre>\n<p>The service goes on with the configuration it had. Publish a "
              "corrected one; <code>crontab-jobs check</code> tries a document before it is "
              "published.</p>\n";
  return mail;
}

Error SendConfigAlert(const Context& ctx, const std::string& what, const Error& err) {
  const std::vector<std::string>& to = ctx.conf->AlertMailTo;
  if (to.empty()) return Error();
  return send(ctx, ConfigAlertMail(to, what, err, utils::HostName()), "a refused configuration");
}

}  // namespace crontab::api
