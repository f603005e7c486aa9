// What pages keep lies on disk only in folders that are this user's own, and every folder above them up to the
// home folder too: the real web views, run as a user other than root ("nobody"), whose data or cache folder
// lies below a folder of another user. As root every owner check passes (root may do anything there), so
// each case runs in a child process that has become nobody before the toolkit starts. Needs a test run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/page_support.hpp"
#include "gui/support/app_world.hpp"
#include "platform/log.hpp"
#include "support/other_user.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::spin_until;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 4242;  // another user of the computer

// Keeps what it can the ways a page keeps things on disk, then says so.
constexpr const char* kKeepingPage = R"(<!doctype html><script>
  localStorage.setItem('chat', 'a chat kept by the page');
  const open = indexedDB.open('chats', 1);
  open.onupgradeneeded = () => open.result.createObjectStore('chats');
  open.onsuccess = () => {
    const tx = open.result.transaction('chats', 'readwrite');
    tx.objectStore('chats').put('a chat kept by the page', 'one');
    tx.oncomplete = () => { window.kept = 'done'; };
    tx.onerror = () => { window.kept = 'failed: ' + tx.error; };
  };
  open.onerror = () => { window.kept = 'failed: ' + open.error; };
</script>)";

// In the child, as nobody: starts the web views, shows the page and answers what happened, as JSON. What it
// makes is never let go: the child ends right after, with the web views' processes still about.
json keep_as_this_user() {
  struct Lines {
    std::mutex m;
    std::vector<std::string> taken;
  };
  auto* lines = new Lines;
  set_log_sink([lines](std::string_view line) {
    std::lock_guard lock(lines->m);
    if (line.find("web views") != std::string_view::npos) lines->taken.emplace_back(line);
  });
  auto* world = new testing::AppWorld;
  world->builder.permissions([](const std::string&, const std::string&, const std::string&) { return false; });
  world->builder.invoke_handler([](const AppHandle&, Invocation inv) { inv.respond(nullptr); });
  auto* pages = new testing::PageServer;
  if (!world->build() || !pages->listen([](const std::string&) { return std::optional<std::string>(kKeepingPage); }))
    return {{"error", "the program or its page server did not start"}};
  WindowOptions o;
  o.label = "main";
  o.url = pages->url("/keep");
  o.title = "main";
  o.width = 400;
  o.height = 300;
  if (!world->windows().create_window(o)) return {{"error", "no window"}};
  webview::WebWindow* w = nullptr;
  if (!spin_until([&] { return (w = world->desktop->find("main")) != nullptr; })) return {{"error", "no web view"}};
  std::string kept;
  spin_until([&] { return (kept = testing::page_value(w->view, "window.kept")) != "undefined"; });
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(w->view);
  std::lock_guard lock(lines->m);
  return {{"kept", kept}, {"ephemeral", static_cast<bool>(webkit_website_data_manager_is_ephemeral(data))},
          {"lines", lines->taken}};
}

// Runs keep_as_this_user in a child that has become nobody, with these folders; answers what it said.
json as_nobody(const fs::path& home, const fs::path& data_home, const fs::path& cache_home, const fs::path& tmp) {
  const std::string said = testing::as_other_user(kNobody, [&] {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    return keep_as_this_user().dump();
  });
  json answer = json::parse(said, nullptr, false);
  return answer.is_discarded() ? json{{"error", "no answer: " + said}} : answer;
}

// Every file below `folder`, at any depth.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory()) found.push_back(it->path().string());
  return found;
}

// A folder made with this mode and given to this owner.
void make(const fs::path& folder, uid_t owner, mode_t mode = 0755) {
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0) << folder;
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0) << folder;
}

TEST(PrivateFolders, PagesKeepNothingOnDiskBelowAFolderOfAnotherUserAnywhereUpToTheHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to become another user and give folders to others";
  struct Case {
    const char* what;
    std::map<std::string, uid_t> folders;  // below the case's folder, made in order of their names
    std::string data_home, cache_home;     // the data and cache homes, below the case's folder
    bool on_disk;                          // whether pages keep what they keep on disk
  } cases[] = {
      {"every folder nobody's", {{"home", kNobody}, {"home/data", kNobody}, {"home/cache", kNobody}}, "home/data",
       "home/cache", true},
      // The data home is nobody's, the folder above it another user's: two levels above what is kept.
      {"another user's folder two levels above the data",
       {{"home", kNobody}, {"home/cache", kNobody}, {"other", kOther}, {"other/data", kNobody}}, "other/data",
       "home/cache", false},
      {"another user's folder two levels above the cache",
       {{"home", kNobody}, {"home/data", kNobody}, {"other", kOther}, {"other/cache", kNobody}}, "home/data",
       "other/cache", false},
      // Inside the home, a folder of another user's is on the way too.
      {"another user's folder in the home, three levels above the data",
       {{"home", kNobody}, {"home/cache", kNobody}, {"home/theirs", kOther}, {"home/theirs/mine", kNobody},
        {"home/theirs/mine/data", kNobody}},
       "home/theirs/mine/data", "home/cache", false},
  };
  // In the system's temporary folder, not in this test's own (which is root's alone, closed to nobody); root's,
  // so the walk up ends there.
  std::string made = "/tmp/kavelo-private-XXXXXX";
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const fs::path top_path = made;
  struct Gone {
    fs::path path;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } gone{top_path};
  ASSERT_EQ(::chmod(top_path.c_str(), 0755), 0);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path at = top_path / std::to_string(n++);
    make(at, 0);
    for (const auto& [folder, owner] : c.folders) make(at / folder, owner);
    make(at / "tmp", kNobody, 0700);
    const json said = as_nobody(at / "home", at / c.data_home, at / c.cache_home, at / "tmp");
    ASSERT_FALSE(said.contains("error")) << said.dump();
    EXPECT_EQ(said["kept"], "\"done\"") << said.dump();
    EXPECT_EQ(said["ephemeral"], !c.on_disk) << said.dump();
    // Where the web views keep what pages keep (other programs' files there, fonts' caches, are not theirs).
    const std::vector<std::string> data = files_below(at / c.data_home / "kavelo-desktop"),
                                   cache = files_below(at / c.cache_home / "kavelo-desktop");
    if (c.on_disk) {
      EXPECT_FALSE(data.empty()) << "the page kept nothing on disk";
      EXPECT_EQ(said["lines"], json::array()) << said.dump();
      continue;
    }
    EXPECT_EQ(data, std::vector<std::string>{});
    EXPECT_EQ(cache, std::vector<std::string>{});
    ASSERT_EQ(said["lines"].size(), 1u) << said.dump();
    const std::string line = said["lines"][0];
    EXPECT_TRUE(line.starts_with("[kavelo] web views: cannot keep to this user: " + (at / "other").string()) ||
                line.starts_with("[kavelo] web views: cannot keep to this user: " + (at / "home/theirs").string()))
        << line;
    EXPECT_TRUE(line.ends_with("belongs to another user (uid 4242); pages keep nothing on disk in this run")) << line;
  }
}

}  // namespace
}  // namespace kavelo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
