/*
 * Hands mail data to a Python script in a child process and gives back the JSON it prints.
 * CheckMessage writes the message to a temporary file first, while FindMessage passes its
 * directory and recipient straight on. Both end in RunChecker, which turns a failed child or
 * unparsable output into an Error. Attachment and FromHex then work on the parsed description
 * alone.
 */
#include "testing/mail/mail_check.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace crontab::mailcheck {
namespace {

std::string CheckerPath() {
  const char* src = std::getenv("CRONTAB_SOURCE_DIR");
  return std::string(src ? src : ".") + "/testing/peers/smtp_check.py";
}

// Runs the checker with `args` (no shell) and parses what it prints.
Result<nlohmann::json> RunChecker(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", CheckerPath()});
  // The pointers lead into the strings of args, so args must not change from here until execv has
  // used them.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return Error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) return Error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this write end open, read would never report end of file. The output is
  // drained before waitpid because a child facing a full pipe would block and never exit.
  close(out[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // This is the raw wait status, not the exit code: exit code 1 normally shows as 256 on Linux.
    return Error("checker failed with status " + std::to_string(status));
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return Error("checker printed no JSON");
  return json;
}

}  // namespace

Result<nlohmann::json> CheckMessage(const std::string& message) {
  char path[] = "/tmp/crontab-mail-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Error("mkstemp failed");
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << message;
  }
  auto result = RunChecker({"file", path});
  unlink(path);
  return result;
}

Result<nlohmann::json> FindMessage(const std::string& mail_dir, const std::string& recipient) {
  return RunChecker({"find", mail_dir, recipient});
}

std::string FromHex(const std::string& hex) {
  std::string out;
  // An odd last digit is dropped, so "4a6" yields the single byte 0x4a.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string Attachment(const nlohmann::json& msg, std::string* name) {
  // A member the message lacks is absent or null in the description.
  auto text = [](const nlohmann::json& part, const char* key) {
    auto it = part.find(key);
    return it != part.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!msg.contains("parts")) return kNoAttachment;
  for (const auto& p : msg["parts"]) {
    if (text(p, "disposition") != "attachment") continue;
    if (name) *name = text(p, "filename");
    return FromHex(text(p, "hex"));
  }
  return kNoAttachment;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  // Text after the last newline is left out, and a line that is not JSON makes parse throw.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
  }
  return lines;
}

}  // namespace crontab::mailcheck
