/*
 * Turns the words after the program name into one Command, or into an Error whose text main prints
 * above Usage() before it leaves with status 2. ParseArgs picks the command from the first word
 * and hands the whole list to parseGifts for gifts; for run it passes the --at value to ParseAt.
 * Only the form of the words is checked, so a job name that no brand has still parses. No function
 * here keeps state between calls, and input quoted in an error is cut to 40 bytes.
 */
#include "cmd/crontab/cli.h"

#include "pkg/ctime/ctime.h"

namespace crontab::cmd {

Result<runs::TimePoint> ParseAt(std::string_view text) {
  const Error bad("bad firing time \"" + std::string(text.substr(0, 40)) +
                  "\": want \"YYYY-MM-DD HH:MM\"");
  static constexpr std::string_view kForm = "dddd-dd-dd dd:dd";
  // Equal lengths are settled first, because the loop indexes text by the positions of kForm.
  if (text.size() != kForm.size()) return bad;
  // Collects the digits without separators: "2047-02-01 08:00" becomes "204702010800".
  std::string stamp;
  for (size_t i = 0; i < kForm.size(); ++i) {
    if (kForm[i] == 'd') {
      if (text[i] < '0' || text[i] > '9') return bad;
      stamp += text[i];
    } else if (text[i] != kForm[i]) {
      return bad;
    }
  }
  // The loop proves only digits and separators, so month 13 or hour 24 gets this far and is left
  // to ParseStamp. Its own error is replaced by the one that shows the wanted form.
  auto at = runs::ParseStamp(stamp);
  if (!at.ok()) return bad;
  return *at;
}

namespace {

bool isMonth(std::string_view m) {
  if (m.size() != 6 || m.find_first_not_of("0123456789") != std::string_view::npos) return false;
  // The length test above guarantees that m[4] and m[5] exist. "204713" gives 1 * 10 + 3 = 13 and
  // is refused; the year may be any four digits.
  const int month = (m[4] - '0') * 10 + (m[5] - '0');
  return month >= 1 && month <= 12;
}

// gifts pending [--month YYYYMM] | gifts settle USER --month YYYYMM --given|--not-given
Result<Command> parseGifts(const std::vector<std::string>& args) {
  Command c;
  if (args.size() < 2) return Error("gifts: want \"pending\" or \"settle\"");
  const std::string& verb = args[1];
  if (verb == "pending") {
    c.kind = Command::kGiftsPending;
  } else if (verb == "settle") {
    c.kind = Command::kGiftsSettle;
  } else {
    return Error("gifts: unknown command \"" + verb.substr(0, 40) + "\"");
  }
  // Both flags record that a word was seen, which c cannot tell: given == false and user == 0 are
  // defaults as well as possible input.
  bool outcome = false;
  bool user = false;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--month") {
      // The size test comes before the read, so a trailing --month reads nothing past the end. A
      // repeated --month replaces the earlier value.
      if (++i == args.size() || !isMonth(args[i])) return Error("--month needs YYYYMM");
      c.month = args[i];
    } else if (c.kind == Command::kGiftsSettle && (a == "--given" || a == "--not-given")) {
      if (outcome) return Error("gifts settle: one of --given and --not-given");
      outcome = true;
      c.given = a == "--given";
    } else if (c.kind == Command::kGiftsSettle && !user && !a.empty() &&
               a.find_first_not_of("0123456789") == std::string::npos && a.size() <= 18) {
      user = true;
      c.user = std::stoll(a);
    } else {
      return Error("unexpected argument \"" + a.substr(0, 40) + "\"");
    }
  }
  // USER and the options may come in any order, so what is missing shows only after the loop.
  if (c.kind == Command::kGiftsSettle && (!user || c.month.empty() || !outcome)) {
    return Error("gifts settle: want USER --month YYYYMM --given|--not-given");
  }
  return c;
}

}  // namespace

Result<Command> ParseArgs(const std::vector<std::string>& args) {
  Command c;
  if (args.empty()) return c;
  const std::string& first = args[0];
  // These words count only when they stand alone; followed by anything else they fall through to
  // the unknown-command error.
  if (args.size() == 1 && (first == "--help" || first == "-h" || first == "help")) {
    c.kind = Command::kHelp;
    return c;
  }
  if (args.size() == 1 && first == "--version") {
    c.kind = Command::kVersion;
    return c;
  }
  if (args.size() == 1 && first == "jobs") {
    c.kind = Command::kJobs;
    return c;
  }
  if (first == "gifts") return parseGifts(args);
  if (first == "check") {
    if (args.size() > 2) return Error("check: at most one document");
    c.kind = Command::kCheck;
    if (args.size() == 2) {
      const std::string& doc = args[1];
      // "-" is standard input; any other word that starts with "-" is an
      // option this command does not have (a file of that name: ./-name).
      if (doc.empty() || (doc[0] == '-' && doc != "-")) {
        return Error("check: unexpected argument \"" + doc.substr(0, 40) + "\"");
      }
      c.document = doc;
    }
    return c;
  }
  if (first != "run") return Error("unknown command \"" + first.substr(0, 40) + "\"");
  c.kind = Command::kRun;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--at") {
      if (++i == args.size()) return Error("--at needs a time \"YYYY-MM-DD HH:MM\"");
      auto at = ParseAt(args[i]);
      if (!at.ok()) return at.error();
      c.at = *at;
    } else if (a.rfind("--at=", 0) == 0) {
      auto at = ParseAt(std::string_view(a).substr(5));
      if (!at.ok()) return at.error();
      c.at = *at;
    } else if (a == "--force") {
      c.force = true;
    } else if (!a.empty() && a[0] != '-' && c.job.empty()) {
      c.job = a;
    } else {
      return Error("unexpected argument \"" + a.substr(0, 40) + "\"");
    }
  }
  if (c.job.empty()) return Error("run: which job?");
  return c;
}

std::string Usage() {
  return "usage:\n"
         "  crontab                 run the service (configuration from agollo.json)\n"
         "  crontab run JOB [--at \"YYYY-MM-DD HH:MM\"] [--force]\n"
         "                          run one job once for one firing (default: its latest),\n"
         "                          through the same claim and ledger as the service;\n"
         "                          --force runs a firing that another run claimed\n"
         "  crontab jobs            list the brand's jobs and their next firings\n"
         "  crontab gifts pending [--month YYYYMM]\n"
         "                          list the card gifts whose outcome is not known\n"
         "  crontab gifts settle USER --month YYYYMM --given|--not-given\n"
         "                          settle one by hand: --given writes its gift row,\n"
         "                          --not-given drops it so that a later run gives it\n"
         "  crontab check [FILE|-]  read a configuration document (FILE, - for standard\n"
         "                          input, else the one the service would load now from\n"
         "                          agollo.json) and try every database, Redis, the VADI\n"
         "                          service and the mail server it names; one line each\n"
         "  crontab --help          this text\n"
         "  crontab --version       the version\n"
         "\n"
         "jobs: fish-rank-daily, fish-rank-monthly, card-gift, wish-reset (brand \"brivel\");\n"
         "      card-gift (brand \"zuno\")\n"
         "exit status: 0 done, 1 the job failed or did not run, 2 usage or start-up error;\n"
         "  check: 0 every item passed, 1 one failed, 2 no document that decodes\n";
}

}  // namespace crontab::cmd
