#include "pelmora_shell/uninstall/windows.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "brindlecoast/core/digest.hpp"
#include "fixture.hpp"

namespace pelmora_shell::uninstall::windows {
namespace {

using test_support::read_file;
using test_support::write_file;

// Records each broadcast and replies with `answer`. The hook captures `this`, so the object must
// stay in place while the hook is in use. In return, `answer` is read at call time and can be
// changed between calls.
struct Broadcasts {
  struct Call {
    std::uint32_t window, message;
    std::uintptr_t wparam;
    std::u16string text;
    std::uint32_t flags, timeout;
  };
  std::vector<Call> calls;
  bool answer = true;
  Broadcast hook() {
    return [this](std::uint32_t w, std::uint32_t m, std::uintptr_t p, const std::u16string& t, std::uint32_t f,
                  std::uint32_t ms) {
      calls.push_back({w, m, p, t, f, ms});
      return answer;
    };
  }
};

// The variable is named LocalAppData here but %LOCALAPPDATA% in the Path values, so the matches
// below depend on a lookup that ignores case.
const Environment kEnv = {{"LocalAppData", "C:\\Users\\u\\AppData\\Local"}, {"HOME", "C:\\Users\\u"}};
// Spelled in other letter case than the registry values, so an entry matches only if paths are
// compared without regard to case.
const fs::path kEntry = "c:\\users\\U\\appdata\\local\\Pelmora\\BIN";

MemoryRegistry with_path(const std::string& path, ValueType type = ValueType::ExpandString) {
  MemoryRegistry registry;
  registry.put(ENVIRONMENT_KEY, "Path", {path, type});
  return registry;
}

// Of the five pieces, the second expands to the folder with a trailing backslash and the fifth is
// the folder written out. Both match kEntry and go, the empty piece between the semicolons goes
// with the rewrite, and C:\A and C:\B stay in order. The value type remains ExpandString, which
// other entries with %NAME% references need in order to be expanded.
TEST(UninstallWindows, UserPathTakesEveryMatchingEntryOff) {
  const std::string original = "C:\\A;%LOCALAPPDATA%\\Pelmora\\bin\\;;C:\\B;C:\\Users\\u\\AppData\\Local\\Pelmora\\bin";
  MemoryRegistry registry = with_path(original);
  Broadcasts broadcasts;
  EXPECT_TRUE(_windows_user_path(kEntry, true, registry, kEnv, broadcasts.hook()));
  EXPECT_EQ(registry.value(ENVIRONMENT_KEY, "Path"), (RegistryValue{"C:\\A;C:\\B", ValueType::ExpandString}));
  EXPECT_EQ(registry.writes().size(), 1u);  // both copies in one write
  // Two entries were taken off, yet one message is sent, since it belongs to the write and not to
  // the entry.
  ASSERT_EQ(broadcasts.calls.size(), 1u);
  const auto& call = broadcasts.calls[0];
  EXPECT_EQ(call.window, 0xFFFFu);
  EXPECT_EQ(call.message, 0x1Au);
  EXPECT_EQ(call.wparam, 0u);
  EXPECT_EQ(call.text, u"Environment");
  EXPECT_EQ(call.flags, 2u);
  EXPECT_EQ(call.timeout, 5000u);
  EXPECT_EQ(registry.open_keys(), 0);

  // A plain-string value keeps its type; a failing broadcast changes nothing.
  MemoryRegistry plain = with_path("C:\\Users\\u\\AppData\\Local\\Pelmora\\bin;D:\\x", ValueType::String);
  broadcasts.answer = false;
  EXPECT_TRUE(_windows_user_path(kEntry, true, plain, kEnv, broadcasts.hook()));
  EXPECT_EQ(plain.value(ENVIRONMENT_KEY, "Path"), (RegistryValue{"D:\\x", ValueType::String}));
}

// The result says whether an entry matched, not whether something was written: with `false` as
// second argument a match still returns true and the value stays. One Broadcasts object serves all
// blocks, so the single check after them covers every call.
TEST(UninstallWindows, UserPathWithoutAChange) {
  const std::string original = "C:\\A;%LOCALAPPDATA%\\Pelmora\\bin\\;;C:\\B";
  Broadcasts broadcasts;
  {
    MemoryRegistry registry = with_path(original);
    EXPECT_TRUE(_windows_user_path(kEntry, false, registry, kEnv, broadcasts.hook()));  // only asked
    EXPECT_TRUE(registry.writes().empty());
  }
  {
    MemoryRegistry registry = with_path(original);
    EXPECT_FALSE(_windows_user_path("C:\\Elsewhere\\bin", true, registry, kEnv, broadcasts.hook()));
    EXPECT_EQ(registry.value(ENVIRONMENT_KEY, "Path")->data, original);  // empty pieces included
    EXPECT_TRUE(registry.writes().empty());
  }
  {
    // An unset reference stays as written and matches nothing.
    MemoryRegistry registry = with_path("%NOPE%\\Pelmora\\bin");
    EXPECT_FALSE(_windows_user_path(kEntry, true, registry, {}, broadcasts.hook()));
  }
  {
    MemoryRegistry registry;
    registry.create(ENVIRONMENT_KEY);
    EXPECT_FALSE(_windows_user_path(kEntry, true, registry, kEnv, broadcasts.hook()));  // no Path value
    EXPECT_EQ(registry.open_keys(), 0);
  }
  EXPECT_TRUE(broadcasts.calls.empty());
  MemoryRegistry none;
  // A missing key is an error, unlike a key without a Path value, which simply has no match and
  // returns false.
  EXPECT_THROW(_windows_user_path(kEntry, true, none, kEnv, broadcasts.hook()), std::system_error);
}

TEST(UninstallWindows, Expansion) {
  const Environment env = {{"A", "x"}, {"Empty", ""}};
  // Traced: %a% finds A despite its case and gives x, %EMPTY% is set and gives nothing, %B% is
  // unset and stays as written, and neither %% nor the single percent sign after 50 is a
  // reference.
  EXPECT_EQ(expand("%a%\\%EMPTY%;%B%;%%;50%", env), "x\\;%B%;%%;50%");
  // The percent sign that ends the unset %B% may also begin the next reference. %B is copied as it
  // stands, then %A% is read and becomes x.
  EXPECT_EQ(expand("%B%A%", env), "%Bx");
}

// Returns false when there is nothing to delete, be it no registry or no key, and true once the
// key is gone. A key that still has subkeys raises an error instead of losing them.
TEST(UninstallWindows, AppsEntry) {
  EXPECT_FALSE(_windows_apps_entry(nullptr));
  MemoryRegistry registry;
  EXPECT_FALSE(_windows_apps_entry(&registry));
  registry.create(APPS_KEY);
  registry.create(std::string(APPS_KEY) + "\\Sub");
  try {
    _windows_apps_entry(&registry);
    // Reached only if the call returned, so a missing exception cannot pass unnoticed.
    ADD_FAILURE() << "a key with subkeys was deleted";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::directory_not_empty);
  }
  registry.remove(std::string(APPS_KEY) + "\\Sub");
  EXPECT_TRUE(_windows_apps_entry(&registry));
  EXPECT_FALSE(registry.has_key(APPS_KEY));
}

// The name is built from the lower-cased folder, so two spellings of one path share a RunOnce
// value. It has 17 fixed characters and the first 8 hex digits of the hash, 25 together.
TEST(UninstallWindows, RunOnceNameAndScript) {
  const std::string name = _runonce_name("C:\\X");
  EXPECT_EQ(name, _runonce_name("c:\\x"));
  ASSERT_EQ(name.size(), 25u) << name;
  EXPECT_EQ(name.substr(0, 17), "PelmoraUninstall-");
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 17), std::string::npos) << name;
  EXPECT_EQ(name, "PelmoraUninstall-" + brindlecoast::core::sha256_hex("c:\\x").substr(0, 8));
  EXPECT_NE(name, _runonce_name("C:\\Y"));

  const std::string folder = "C:\\a'b";
  const std::string lit = "C:\\a''b";
  const std::string expected =
      "Wait-Process -Id 7 -ErrorAction SilentlyContinue; for ($i = 0; $i -lt 120; $i++) { Remove-Item -LiteralPath '" +
      lit + "' -Recurse -Force -ErrorAction SilentlyContinue; if (-not (Test-Path -LiteralPath '" + lit +
      "')) { break }; Start-Sleep -Seconds 5 }; if (-not (Test-Path -LiteralPath '" + lit +
      "')) { Remove-ItemProperty -Path 'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce' -Name '" +
      _runonce_name(folder) + "' -ErrorAction SilentlyContinue }";
  // The script waits for process 7, then tries up to 120 times with 5 seconds between tries, about
  // ten minutes of pauses. It deletes the RunOnce value only when the folder is gone; otherwise
  // the value stays for the next sign-in. The quote in a'b is doubled in the literals, while the
  // name is computed from the folder as given.
  EXPECT_EQ(_cleanup_script(folder, 7), expected);
  // PowerShell also ends a single-quoted string at U+2018 to U+201B.
  EXPECT_EQ(_powershell_literal("C:\\Ren\u00e9e\u2019s \u2018x\u201b\u201c"),
            "C:\\Ren\u00e9e\u2019\u2019s \u2018\u2018x\u201b\u201b\u201c");
  const std::string curly = _cleanup_script("C:\\Users\\O\u2019Neil\\Pelmora", 1);
  EXPECT_NE(curly.find("'C:\\Users\\O\u2019\u2019Neil\\Pelmora'"), std::string::npos);
  // The hash takes the folder with its single curly quote. Hashing the doubled form would name a
  // value that was not written.
  EXPECT_NE(curly.find(_runonce_name("C:\\Users\\O\u2019Neil\\Pelmora")), std::string::npos);
}

TEST(UninstallWindows, EncodedCommandIsUtf16LittleEndianBase64) {
  // A and z become the bytes 41 00 7A 00, which is QQB6AA== in Base64.
  EXPECT_EQ(_encoded_command("Az"), "QQB6AA==");
  const auto bytes = brindlecoast::core::base64_decode(_encoded_command("\u00e9\U0001F600"));
  ASSERT_TRUE(bytes);
  // The first character gives E9 00, the second lies beyond 16 bits and becomes the surrogates
  // D83D DE00, low byte first. The length 6 is needed because the literal contains zero bytes and
  // would otherwise end after the first byte.
  EXPECT_EQ(*bytes, std::string("\xe9\x00\x3d\xd8\x00\xde", 6));
}

// Stands in for the three ways to get the folder removed. The returned functions capture `this`,
// so a Recorder must outlive them and its switches can be set before or after they are made.
struct Recorder {
  std::vector<ProcessRequest> started;
  std::vector<std::pair<std::string, std::string>> runonce;
  std::vector<std::string> wmi;
  bool wmi_answer = false;
  bool runonce_fails = false;
  std::function<void()> start_failure;
  std::function<void(const std::string&, const std::string&)> set() {
    return [this](const std::string& command, const std::string& name) {
      // Throws before recording, so a failed write leaves `runonce` empty.
      if (runonce_fails) throw std::system_error(std::make_error_code(std::errc::permission_denied));
      runonce.emplace_back(command, name);
    };
  }
  std::function<bool(const std::string&)> via_wmi() {
    return [this](const std::string& line) {
      wmi.push_back(line);
      return wmi_answer;
    };
  }
  ProcessStarter start() {
    return [this](const ProcessRequest& request) {
      started.push_back(request);
      // Runs after the request was recorded, so a start that fails still counts as an attempt in
      // `started`.
      if (start_failure) start_failure();
      return ProcessResult{};
    };
  }
};

// The RunOnce value is written even when WMI accepts the command; a direct child is started only
// when WMI returns false. Both carry the same encoded script.
TEST(UninstallWindows, DeferredRemoval) {
  const fs::path folder = "C:\\Users\\u\\AppData\\Local\\Pelmora";
  const std::string encoded = _encoded_command(_cleanup_script(folder, 42));
  {
    Recorder r;
    r.wmi_answer = true;
    EXPECT_TRUE(_remove_after_exit(folder, 42, r.set(), r.via_wmi(), r.start()));
    ASSERT_EQ(r.runonce.size(), 1u);
    EXPECT_EQ(r.runonce[0].first, "cmd /c rd /s /q \"C:\\Users\\u\\AppData\\Local\\Pelmora\"");
    EXPECT_EQ(r.runonce[0].second, _runonce_name(folder));
    EXPECT_EQ(r.wmi, std::vector<std::string>{"powershell -NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand " +
                                              encoded});
    EXPECT_TRUE(r.started.empty());  // started by Windows, no child of ours
  }
  {
    Recorder r;  // WMI refuses: our own child, in a new process group, not waited for
    EXPECT_TRUE(_remove_after_exit(folder, 42, r.set(), r.via_wmi(), r.start()));
    ASSERT_EQ(r.started.size(), 1u);
    EXPECT_EQ(r.started[0].argv,
              (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded}));
    EXPECT_EQ(r.started[0].flags, CREATE_NEW_PROCESS_GROUP);
    EXPECT_FALSE(r.started[0].wait);
  }
  // The fallback command's length: 259 characters are written, 260 not.
  const std::string prefix = "cmd /c rd /s /q \"\"";
  // The fixed part is 18 characters with its two quotes. For 259 the path gets 4 + 237 = 241
  // characters, and 18 + 241 = 259. In UTF-8 the same command takes 260 bytes, so counting bytes
  // would wrongly refuse it.
  for (const std::size_t length : {std::size_t{259}, std::size_t{260}}) {
    // A multi-byte character counts once.
    const std::string path = "C:\\\u00e9" + std::string(length - prefix.size() - 4, 'x');
    Recorder r;
    r.start_failure = [] { throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)); };
    const bool result = _remove_after_exit(path, 1, r.set(), r.via_wmi(), r.start());
    EXPECT_EQ(r.runonce.size(), length == 259 ? 1u : 0u) << length;
    EXPECT_EQ(r.wmi.size(), 1u);
    EXPECT_EQ(r.started.size(), 1u);
    EXPECT_EQ(result, length == 259);  // a failed direct start: whether the fallback was written
  }
  {
    Recorder r;
    // With WMI refusing and both other ways failing, the operating-system errors end in a plain
    // false rather than an exception.
    r.runonce_fails = true;
    r.start_failure = [] { throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)); };
    EXPECT_FALSE(_remove_after_exit(folder, 1, r.set(), r.via_wmi(), r.start()));
  }
  {
    Recorder r;
    r.start_failure = [] { throw std::logic_error("not an operating-system error"); };
    // An exception that is no system error is passed on to the caller instead of being turned into
    // a result.
    EXPECT_THROW(_remove_after_exit(folder, 1, r.set(), r.via_wmi(), r.start()), std::logic_error);
  }
}

TEST(UninstallWindows, StartThroughWmiAndRunOnceValue) {
  std::vector<ProcessRequest> seen;
  // Success needs exit code 0 and a printed 0, with the blanks and line end around it ignored. The
  // starter holds `answer` by reference, so the assignments below change its next reply: a printed
  // 2 fails, and so does a 0 printed by a process that exited with 1.
  ProcessResult answer{0, " 0\r\n"};
  const ProcessStarter run = [&](const ProcessRequest& request) {
    seen.push_back(request);
    return answer;
  };
  EXPECT_TRUE(_start_via_wmi("powershell -EncodedCommand QQA=", run));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].argv, (std::vector<std::string>{
                              "powershell", "-NoProfile", "-NonInteractive", "-Command",
                              "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
                              "@{CommandLine = 'powershell -EncodedCommand QQA='}; $r.ReturnValue"}));
  EXPECT_EQ(seen[0].flags, CREATE_NO_WINDOW);
  EXPECT_TRUE(seen[0].capture_output);
  EXPECT_EQ(seen[0].wait, std::chrono::milliseconds(60000));
  answer = {0, "2"};
  EXPECT_FALSE(_start_via_wmi("x", run));
  answer = {1, "0"};
  EXPECT_FALSE(_start_via_wmi("x", run));
  // A time-out is not reported as false; it leaves the function as the exception it was.
  EXPECT_THROW(_start_via_wmi("x", [](const ProcessRequest&) -> ProcessResult { throw TimedOut("60 s"); }),
               TimedOut);

  MemoryRegistry registry;
  _set_runonce(registry, "cmd /c rd /s /q \"C:\\x\"", "PelmoraUninstall-0");
  EXPECT_EQ(registry.value(RUNONCE, "PelmoraUninstall-0"),
            (RegistryValue{"cmd /c rd /s /q \"C:\\x\"", ValueType::String}));
}

TEST(UninstallMacos, QuitRequestNeverHangsOrFails) {
  testing::Machine m;
  // Returning is the check here: an exception from the failed start would fail the test.
  _quit_menu_bar_app(std::chrono::milliseconds(200));  // no osascript on PATH
  const fs::path script = m / "bin" / "osascript";
  // The script notes its pid and arguments, then uses exec, so the sleeping process keeps the
  // noted pid and is the one that must be killed.
  write_file(script, "#!/bin/sh\necho \"$$\" > \"" + (m / "pid").string() + "\"\nprintf '%s\\n' \"$@\" > \"" +
                         (m / "args").string() + "\"\nexec /bin/sleep 30\n");
  ::chmod(script.c_str(), 0755);
  const auto start = std::chrono::steady_clock::now();
  _quit_menu_bar_app(std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(300));  // it was waited for
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(read_file(m / "args"), "-e\ntell application \"Pelmora\" to quit\n");
  const pid_t pid = std::stoi(read_file(m / "pid"));
  // Signal 0 only asks whether the pid exists. A killed child that was not waited for still
  // answers, so the failure shows it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace pelmora_shell::uninstall::windows
