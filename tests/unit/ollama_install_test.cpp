// The managed Ollama install: the address rules, unpacking, the swap, and whole installs from a local https
// server with a test-time authority, down to the fake `ollama` program answering.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>

#include <fmt/format.h>

#include "ollama_test_app.hpp"
#include "platform/http/tls.hpp"
#include "src/services/ollama_install.hpp"
#include "src/shell/dispatcher.hpp"
#include "support/https_server.hpp"
#include "support/ollama_release.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::ArchiveEntry;
using testing::ArchiveFormat;
using testing::FakeRunner;
using testing::Reply;
using testing::ScopedRunner;

using ScopedInstallSettings = ScopedTimings<OllamaInstallSettings, ollama_install_settings, set_ollama_install_settings>;

TEST(OllamaInstallUrl, ParsedAndHeldToTheTwoPrefixes) {
  const std::string releases = "https://github.com/ollama/ollama/releases/";
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {releases + "download/v0.6.2/ollama-darwin.tgz", true},
      {"https://ollama.com/download/Ollama-darwin.zip", true},
      {"https://OLLAMA.com:443/download/x.tgz", true},
      {"HTTPS://ollama.com/x?a=%2F#frag", true},
      {"http://ollama.com/download/x.tgz", false},
      {"https://ollama.com.evil.example/x.tgz", false},
      {"https://ollama.com:8443/x.tgz", false},
      {"https://user@ollama.com/x.tgz", false},
      {"https://evil.example/ollama/ollama/releases/x.tgz", false},
      {"https://github.com/ollama/ollama/releases", false},
      {"https://github.com/ollama/ollama/other/x.tgz", false},
      {"https://github.com/someone/ollama/releases/download/v0.6.2/ollama-darwin.tgz", false},
      {releases + "../../evil/x.tgz", false},
      {releases + "./x.tgz", false},
      {releases + "%2e%2e/%2E%2E/evil/x.tgz", false},
      {releases + "..%2fevil%2Fx.tgz", false},
      {releases + "x%5c..%5cy.tgz", false},
      {"https://github.com/ollama/ollama/releases\\..\\x.tgz", false},
      {"https://github.com\\@ollama.com/x.tgz", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_ollama_url(c.url), c.allowed) << c.url;
}

TEST(OllamaInstallUrl, VersionFromTheReleaseAddress) {
  const struct {
    const char* url;
    std::optional<std::string> version;
  } cases[] = {
      {"https://h/ollama/ollama/releases/download/v0.6.2/ollama-darwin.tgz", "0.6.2"},
      {"https://h/ollama/ollama/releases/download/0.7.0-rc1/x.zip", "0.7.0-rc1"},
      {"https://h/download/Vv1.0/download/x", "1.0"},
      {"https://h/download/latest/x.tgz", std::nullopt},
      {"https://h/download/", std::nullopt},
      {"https://ollama.com/x.tgz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_version_from_url(c.url), c.version) << c.url;
}

TEST(OllamaInstallProgress, SizesAndShortestPercent) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 MB"}, {523'400'000, "523 MB"}, {999'400'000, "999 MB"}, {1'200'000'000, "1.2 GB"},
               {1'000'000'000, "1.0 GB"}};
  for (const auto& s : sizes) EXPECT_EQ(install_size_text(s.bytes), s.text);

  testing::OllamaTestApp t;
  for (float percent : {0.0f, 100.0f, 1.0f / 3.0f * 100.0f, 0.1f}) emit_ollama_install_progress(t.app, "download", percent, "d");
  std::vector<std::string> dumped;
  for (const auto& [event, payload] : t.base.windows->emitted()) {
    EXPECT_EQ(event, "kavelo://ollama-install-progress");
    dumped.push_back(payload.dump());
  }
  EXPECT_EQ(dumped, (std::vector<std::string>{R"({"phase":"download","percent":0.0,"detail":"d"})",
                                              R"({"phase":"download","percent":100.0,"detail":"d"})",
                                              R"({"phase":"download","percent":33.333336,"detail":"d"})",
                                              R"({"phase":"download","percent":0.1,"detail":"d"})"}));
}

TEST(OllamaInstallErrors, FullDiskIsSpaceEverythingElsePerm) {
  EXPECT_EQ(install_io_error(ENOSPC), (OllamaInstallFailure{"No space left on device (os error 28)", "space"}));
  EXPECT_EQ(install_io_error(EACCES).kind, "perm");
  EXPECT_EQ(install_io_error(ENOTEMPTY).kind, "perm");
  EXPECT_EQ(to_json(install_io_error(EACCES)).dump(),
            R"j({"detail":"Permission denied (os error 13)","kind":"perm"})j");
}

TEST(OllamaExtract, StaysInsideTheFolder) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    ArchiveFormat format;
    std::vector<ArchiveEntry> entries;
    std::optional<std::string> refused;  // the refused entry's name
  };
  const std::vector<Case> cases = {
      {"tar.gz with a folder and an inner link", ArchiveFormat::TarGz,
       {{.name = "ollama", .content = "prog"},
        {.name = "lib", .kind = ArchiveEntry::Folder, .mode = 0755},
        {.name = "lib/libx.so", .content = "lib"},
        {.name = "lib/current", .kind = ArchiveEntry::Symlink, .link = "libx.so"},
        {.name = "copy", .kind = ArchiveEntry::Hardlink, .link = "lib/libx.so"}},
       std::nullopt},
      {"zip", ArchiveFormat::Zip, {{.name = "ollama", .content = "prog"}, {.name = "./lib/a", .content = "a"}},
       std::nullopt},
      {"a ../ entry", ArchiveFormat::TarGz, {{.name = "ollama", .content = "p"}, {.name = "../escaped", .content = "x"}},
       "../escaped"},
      {"a ../ entry in a zip", ArchiveFormat::Zip, {{.name = "lib/../../escaped", .content = "x"}}, "lib/../../escaped"},
      {"an absolute entry", ArchiveFormat::TarGz, {{.name = "/tmp/escaped", .content = "x"}}, "/tmp/escaped"},
      {"a link out of the folder", ArchiveFormat::TarGz,
       {{.name = "lib/up", .kind = ArchiveEntry::Symlink, .link = "../../escaped"}}, "lib/up"},
      {"an absolute link", ArchiveFormat::TarGz, {{.name = "passwd", .kind = ArchiveEntry::Symlink, .link = "/etc/passwd"}},
       "passwd"},
      {"a chain of links that leads up", ArchiveFormat::TarGz,
       {{.name = "here", .kind = ArchiveEntry::Symlink, .link = "."},
        {.name = "up", .kind = ArchiveEntry::Symlink, .link = "here/.."},
        {.name = "up/escaped", .content = "x"}},
       "up"},
      {"a hard link out of the folder", ArchiveFormat::TarGz,
       {{.name = "h", .kind = ArchiveEntry::Hardlink, .link = "../escaped"}}, "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir.path() / "work", dest = work / "staging" / "bin", archive = work / "download.tgz";
    fs::remove_all(work);
    testing::write_file(archive, testing::make_archive(c.format, c.entries));
    auto result = extract_archive(archive, dest);
    EXPECT_FALSE(fs::exists(work / "staging" / "escaped"));
    EXPECT_FALSE(fs::exists(work / "escaped"));
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, "perm");
      EXPECT_TRUE(result.error().detail.starts_with("refused archive entry \"" + *c.refused + "\"")) << result.error().detail;
      continue;
    }
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(testing::read_file(dest / "ollama"), "prog");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "ollama").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // Not an archive at all.
  testing::write_file(dir.path() / "junk.tgz", "not an archive");
  auto junk = extract_archive(dir.path() / "junk.tgz", dir.path() / "junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, "perm");
}

// Another user of the computer must not be able to replace what the managed Ollama loads. The archive's own
// bits count for no more than the person's umask allows, and never give others write permission (nor set-id
// bits); folders the archive only implies, and the destination itself, follow the same rule.
TEST(OllamaExtract, ModesFollowTheUmaskAndNeverLetOthersWrite) {
  testing::TempDir dir;
  const std::string archive = testing::make_archive(
      ArchiveFormat::TarGz, {{.name = "ollama", .content = "prog", .mode = 0777},
                             {.name = "lib", .kind = ArchiveEntry::Folder, .mode = 0777},
                             {.name = "lib/libggml.so", .content = "lib", .mode = 0666},
                             {.name = "lib/runner", .content = "run", .mode = 06777},
                             {.name = "implied/inner/file", .content = "x", .mode = 0644}});
  testing::write_file(dir.path() / "download.tgz", archive);
  struct Case {
    mode_t umask;
    unsigned folder, library, runner;
  } cases[] = {{022, 0755, 0644, 0755}, {002, 0775, 0664, 0775}, {0, 0775, 0664, 0775}, {077, 0700, 0600, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:03o}", c.umask));
    const fs::path dest = dir.path() / fmt::format("bin-{:03o}", c.umask);
    const mode_t before = ::umask(c.umask);
    auto result = extract_archive(dir.path() / "download.tgz", dest);
    ::umask(before);
    ASSERT_TRUE(result) << result.error().detail;
    // Modes compared as octal text, as they are read.
    const auto octal = [](unsigned mode) { return fmt::format("{:04o}", mode); };
    const auto mode = [&](const fs::path& path) {
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      return octal(st.st_mode & 07777);
    };
    EXPECT_EQ(mode(dest), octal(c.folder));
    EXPECT_EQ(mode(dest / "lib"), octal(c.folder));
    EXPECT_EQ(mode(dest / "lib/libggml.so"), octal(c.library));
    EXPECT_EQ(mode(dest / "lib/runner"), octal(c.runner));
    EXPECT_EQ(mode(dest / "implied"), octal(c.folder));
    EXPECT_EQ(mode(dest / "implied/inner"), octal(c.folder));
    EXPECT_EQ(mode(dest / "implied/inner/file"), octal(0644u & ~static_cast<unsigned>(c.umask)));
    // The program itself is always made 0755.
    EXPECT_EQ(mode(dest / "ollama"), octal(0755));
  }
}

TEST(OllamaSwap, ReplacesOrRollsBack) {
  testing::OllamaTestApp t;
  const fs::path m = t.managed();
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);

  // A first install stops nothing and leaves no bin.old.
  testing::write_file(m / "staging/bin/ollama", "new");
  auto child = std::make_shared<testing::FakeChild>(7);
  t.app.state<OllamaRuntime>()->child.set(child);
  ASSERT_TRUE(swap_ollama_install(t.app, m));
  EXPECT_EQ(testing::read_file(m / "bin/ollama"), "new");
  EXPECT_FALSE(fs::exists(m / "bin.old"));
  EXPECT_FALSE(fs::exists(m / "staging"));
  EXPECT_FALSE(child->killed());

  // Replacing stops the app's own Ollama first.
  testing::write_file(m / "staging/bin/ollama", "newer");
  ASSERT_TRUE(swap_ollama_install(t.app, m));
  EXPECT_EQ(testing::read_file(m / "bin/ollama"), "newer");
  EXPECT_TRUE(child->killed());
  EXPECT_FALSE(has_ollama_child(t.app));

  // The unpacked folder is gone (a cancel removed the staging folder): the previous bin comes back.
  auto failed = swap_ollama_install(t.app, m);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (OllamaInstallFailure{"swap: No such file or directory (os error 2)", "perm"}));
  EXPECT_EQ(testing::read_file(m / "bin/ollama"), "newer");
  EXPECT_FALSE(fs::exists(m / "bin.old"));
}

// A local https server that the install trusts through a test-time authority, and the two allowed prefixes
// on it: the release location on 127.0.0.1 and the web site on "localhost".
struct InstallTest : ::testing::Test {
  testing::TestCertificate authority = testing::make_certificate({.common_name = "kavelo test ca", .is_authority = true});
  testing::HttpsServer server{testing::make_certificate({.issuer = &authority})};
  testing::OllamaTestApp t;
  std::optional<ScopedInstallSettings> settings;
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::optional<ScopedRunner> scoped_runner;
  std::uint16_t ollama_port = testing::free_port();

  std::string releases() const { return server.url("/ollama/ollama/releases/"); }
  std::string site() const { return "https://localhost:" + std::to_string(server.port()) + "/"; }

  void SetUp() override {
    OllamaInstallSettings s;
    s.allowed_prefixes = {releases(), site()};
    s.tls = *http::TlsConfig::with_roots(authority.cert_pem());
    settings.emplace(s);
    OllamaSettings o = ollama_settings();
    o.base_url = "http://127.0.0.1:" + std::to_string(ollama_port);
    o.pause = std::chrono::milliseconds(200);
    set_ollama_settings(o);
    // The unpacked program really runs; the host has no sw_vers, which counts as a supported system.
    runner->on_spawn([](const SpawnSpec& spec) { return real_runner()->spawn(spec); });
    scoped_runner.emplace(runner);
  }

  // A release archive with the fake program, serving on the test's Ollama port.
  std::string release(ArchiveFormat format = ArchiveFormat::TarGz, std::vector<ArchiveEntry> extra = {},
                      std::string version = "0.6.2") {
    auto entries = testing::fake_ollama_entries({{"mode", "serve"}, {"port", ollama_port}, {"version", version}});
    entries.insert(entries.end(), extra.begin(), extra.end());
    return testing::make_archive(format, entries);
  }

  // Runs the command as a page would and waits for its answer.
  CommandAnswer install(const std::string& url, const std::string& sha256) {
    return call("ollama_install_managed", {{"url", url}, {"sha256", sha256}});
  }
  CommandAnswer call(const std::string& command, json args = json::object()) {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto done = answer->get_future();
    invoke_command(t.app, Invocation{"main", "kavelo-app://localhost/setup/index.html", command, std::move(args),
                                     [answer](CommandAnswer a) { answer->set_value(std::move(a)); }});
    return done.get();
  }

  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : t.base.windows->emitted())
      if (event == kOllamaInstallProgressEvent) out.push_back(payload.dump());
    return out;
  }
  // The events without the download's percentages, which depend on how the body arrives.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (!e.starts_with(R"({"phase":"download")") || e.find(R"("detail":"start")") != std::string::npos)
        out.push_back(e);
    return out;
  }
};

TEST_F(InstallTest, FullInstallThenStatusShowsItRunning) {
  const std::string archive = release();
  const std::string url = releases() + "download/v0.6.2/ollama-darwin.tgz";
  server.route("GET", "/ollama/ollama/releases/download/v0.6.2/ollama-darwin.tgz", Reply{.body = archive});
  const fs::path m = t.managed();

  auto answer = install(url, testing::sha256_hex(archive));
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(*answer, nullptr);

  const std::string bin = (m / "bin").string();
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         R"({"phase":"download","percent":0.0,"detail":"start"})",
                         R"({"phase":"verify","percent":0.0,"detail":"sha256"})",
                         R"({"phase":"verify","percent":100.0,"detail":"ok"})",
                         R"({"phase":"extract","percent":0.0,"detail":")" + bin + R"("})",
                         R"({"phase":"extract","percent":100.0,"detail":"ok"})",
                         R"({"phase":"start","percent":0.0,"detail":"ollama serve"})",
                         R"({"phase":"start","percent":100.0,"detail":"ready"})"}));
  // Download events come between start and verify, each a new whole percent, the last one the whole size.
  const auto all = events();
  std::vector<json> downloads;
  for (std::size_t i = 1; i < all.size() && all[i].starts_with(R"({"phase":"download")"); ++i)
    downloads.push_back(json::parse(all[i]));
  ASSERT_FALSE(downloads.empty());
  for (std::size_t i = 1; i < downloads.size(); ++i)
    EXPECT_LT(static_cast<int>(downloads[i - 1]["percent"].get<double>()),
              static_cast<int>(downloads[i]["percent"].get<double>()));
  const std::string size = install_size_text(archive.size());
  EXPECT_EQ(downloads.back().dump(), json({{"detail", size + " / " + size}, {"percent", 100.0}, {"phase", "download"}}).dump());

  EXPECT_EQ(testing::read_file(m / "version.txt"), "0.6.2");
  EXPECT_FALSE(fs::exists(m / "staging"));
  EXPECT_FALSE(fs::exists(m / "bin.old"));
  struct stat st {};
  ASSERT_EQ(::stat((m / "bin/ollama").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto status = call("ollama_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"installed":true,"running":true,"managed":true,"supported":true,"os_version":"","path":")" +
                                (m / "bin/ollama").string() + R"("})");
}

// A zip from the web site, reached through a redirect, with a digest in capitals and white space around it:
// installed, and "version.txt" stays as it was, since the address names no version.
TEST_F(InstallTest, ZipFromTheSiteThroughARedirect) {
  const std::string archive = release(ArchiveFormat::Zip);
  server.route("GET", "/download/Ollama-darwin.zip", Reply::redirect(302, site() + "files/Ollama-darwin.zip"));
  server.route("GET", "/files/Ollama-darwin.zip", Reply{.chunks = {archive.substr(0, 1000), archive.substr(1000)}});
  testing::write_file(t.managed() / "version.txt", "0.5.0");
  std::string digest = testing::sha256_hex(archive);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto answer = install(site() + "download/Ollama-darwin.zip", " \t" + digest + "\n");
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ(testing::read_file(t.managed() / "version.txt"), "0.5.0");
  EXPECT_TRUE(fs::exists(t.managed() / "bin/ollama"));
  // No size was announced: only the first download event.
  EXPECT_EQ(events().at(1), R"({"phase":"verify","percent":0.0,"detail":"sha256"})");
}

// Release downloads are sent on to a file host of their own, which is none of the allowed places: only the
// first address is held to them. Ten redirects over https (the most there may be) still install; an eleventh
// fails the install and leaves the previous one.
TEST_F(InstallTest, AReleaseSentOnToAnotherHostThroughTenRedirectsButNotEleven) {
  testing::HttpsServer files{testing::make_certificate({.issuer = &authority})};
  const std::string archive = release();
  files.route("GET", "/asset/ollama-darwin.tgz", Reply{.body = archive});
  ASSERT_FALSE(is_allowed_ollama_url(files.url("/asset/ollama-darwin.tgz")));
  const std::string url = releases() + "download/v0.6.3/ollama-darwin.tgz";
  for (int redirects : {10, 11}) {
    SCOPED_TRACE(std::to_string(redirects) + " redirects");
    // The release address sends on to the file host's first hop; each hop to the next, the last to the asset.
    const std::string chain = "/chain-" + std::to_string(redirects) + "/hop/";
    server.route("GET", "/ollama/ollama/releases/download/v0.6.3/ollama-darwin.tgz", Reply::redirect(302, files.url(chain + "1")));
    for (int hop = 1; hop < redirects - 1; ++hop)
      files.route("GET", chain + std::to_string(hop), Reply::redirect(307, chain + std::to_string(hop + 1)));
    files.route("GET", chain + std::to_string(redirects - 1), Reply::redirect(301, files.url("/asset/ollama-darwin.tgz?sig=1")));
    fs::remove_all(t.managed());
    testing::write_file(t.managed() / "version.txt", "0.6.0");

    auto answer = install(url, testing::sha256_hex(archive));
    if (redirects == 10) {
      ASSERT_TRUE(answer) << answer.error().dump();
      EXPECT_EQ(testing::read_file(t.managed() / "version.txt"), "0.6.3");
      EXPECT_TRUE(fs::exists(t.managed() / "bin/ollama"));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), json({{"kind", "net"},
                                      {"detail", url + ": too many redirects (more than 10) from \"" +
                                                     files.url(chain + "10") + "\""}}));
      EXPECT_EQ(testing::read_file(t.managed() / "version.txt"), "0.6.0");
      EXPECT_FALSE(fs::exists(t.managed() / "bin/ollama"));
    }
  }
}

TEST_F(InstallTest, FailuresLeaveThePreviousInstall) {
  const std::string good = release();
  const std::string path = "/ollama/ollama/releases/download/v0.7.0/ollama-darwin.tgz";
  const std::string url = releases() + "download/v0.7.0/ollama-darwin.tgz";
  const std::string evil = release(ArchiveFormat::TarGz, {{.name = "../../bin/ollama", .content = "evil"}});
  struct Case {
    const char* name;
    std::string url;
    std::optional<Reply> reply;
    std::string sha256;
    OllamaInstallFailure failure;  // a detail ending in "…" is compared up to there
    bool touches_disk = true;
  };
  const std::vector<Case> cases = {
      {"outside both prefixes", "https://evil.example/ollama/ollama/releases/x.tgz", std::nullopt, "",
       {"url not allowed: https://evil.example/ollama/ollama/releases/x.tgz", "perm"}, false},
      {"dot segments", releases() + "download/../../../evil.tgz", std::nullopt, "",
       {"url not allowed: " + releases() + "download/../../../evil.tgz", "perm"}, false},
      {"plain http", "http://127.0.0.1:" + std::to_string(server.port()) + path, std::nullopt, "",
       {"url not allowed: http://127.0.0.1:" + std::to_string(server.port()) + path, "perm"}, false},
      {"wrong checksum", url, Reply{.body = good}, std::string(64, 'a'),
       {"checksum mismatch: got " + testing::sha256_hex(good), "verify"}},
      {"empty checksum", url, Reply{.body = good}, "", {"checksum mismatch: got " + testing::sha256_hex(good), "verify"}},
      {"404", url, std::nullopt, testing::sha256_hex(good), {url + ": HTTP 404 Not Found", "net"}},
      {"body cut halfway", url, Reply{.chunks = {good.substr(0, good.size() / 2)}, .cut = true},
       testing::sha256_hex(good), {"stream interrupted: …", "net"}},
      {"redirect to plain http", url, Reply::redirect(302, "http://127.0.0.1:" + std::to_string(server.port()) + "/x.tgz"),
       testing::sha256_hex(good),
       {url + ": refused to send a request to \"http://127.0.0.1:" + std::to_string(server.port()) +
            "/x.tgz\": only https is allowed", "net"}},
      {"more than ten redirects", url, Reply::redirect(302, path), testing::sha256_hex(good),
       {url + ": too many redirects (more than 10) from …", "net"}},
      {"an archive with a ../ entry", url, Reply{.body = evil}, testing::sha256_hex(evil),
       {"refused archive entry \"../../bin/ollama\": it leaves the folder", "perm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t.managed());
    if (c.touches_disk) {
      testing::write_file(t.managed() / "bin/ollama", "old");
      testing::write_file(t.managed() / "version.txt", "0.6.0");
    }
    server.route("GET", path, c.reply.value_or(Reply::text(404, "missing")));
    t.app.state<OllamaInstallRuntime>()->cancel.store(true);
    auto answer = install(c.url, c.sha256);
    ASSERT_FALSE(answer);
    const auto& error = answer.error();
    EXPECT_EQ(error["kind"], c.failure.kind);
    if (c.failure.detail.ends_with("…")) {
      const std::string head = c.failure.detail.substr(0, c.failure.detail.size() - std::string("…").size());
      EXPECT_TRUE(error["detail"].get<std::string>().starts_with(head)) << error.dump();
    } else {
      EXPECT_EQ(error["detail"], c.failure.detail);
    }
    if (!c.touches_disk) {
      EXPECT_FALSE(fs::exists(t.managed()));
      EXPECT_TRUE(t.app.state<OllamaInstallRuntime>()->cancel.load());  // a refused address resets nothing
      EXPECT_TRUE(events().empty());
      continue;
    }
    EXPECT_EQ(testing::read_file(t.managed() / "bin/ollama"), "old");
    EXPECT_EQ(testing::read_file(t.managed() / "version.txt"), "0.6.0");
    EXPECT_FALSE(fs::exists(t.managed() / "staging"));
    EXPECT_FALSE(fs::exists(t.managed() / "bin.old"));
  }
}

TEST_F(InstallTest, OldMacosIsUnsupportedBeforeAnythingOnDisk) {
  runner->on("sw_vers", 0, "13.6.1\n");
  auto answer = install(releases() + "download/v0.6.2/x.tgz", "");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().dump(), R"({"detail":"macOS 13.6.1","kind":"unsupported"})");
  EXPECT_FALSE(fs::exists(t.managed()));
}

TEST_F(InstallTest, AFullDiskIsSpace) {
  const std::string archive = release();
  server.route("GET", "/ollama/ollama/releases/x.tgz", Reply{.body = archive});
  // Once the staging folder exists, the archive file is made to land on a device that is always full.
  t.base.windows->on_emit([&](const std::string&, const ordered_json& payload) {
    if (payload["detail"] == "start") fs::create_symlink("/dev/full", t.managed() / "staging/download.tgz");
  });
  auto answer = install(releases() + "x.tgz", testing::sha256_hex(archive));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().dump(), R"j({"detail":"No space left on device (os error 28)","kind":"space"})j");
  EXPECT_FALSE(fs::exists(t.managed() / "staging"));
}

TEST_F(InstallTest, CancelDuringTheDownload) {
  // More than one read of the body, so a piece follows the first progress event.
  const std::string archive = release();
  server.route("GET", "/ollama/ollama/releases/x.tgz", Reply{.body = archive + std::string(512 * 1024, '\0')});
  t.base.windows->on_emit([&](const std::string&, const ordered_json& payload) {
    if (payload["phase"] == "download" && payload["detail"] != "start") (void)call("ollama_install_cancel");
  });
  auto answer = install(releases() + "x.tgz", testing::sha256_hex(archive));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().dump(), R"({"detail":"cancelled","kind":"perm"})");
  EXPECT_FALSE(fs::exists(t.managed() / "staging"));
  EXPECT_FALSE(fs::exists(t.managed() / "bin"));
}

// An answer that announces its length is held to it; one that does not (chunked, or running until the
// connection closes) may bring at most the stated cap, so an answer with no length and no end cannot fill the
// disk. Going past the bound ends the install before the digest is even looked at.
TEST_F(InstallTest, TheDownloadIsHeldToItsAnnouncedLengthElseToTheCap) {
  const std::string archive = release();
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < archive.size(); at += 1000) pieces.push_back(archive.substr(at, 1000));
  struct Case {
    const char* name;
    Reply reply;
    std::uint64_t cap;
    std::optional<std::string> refused;
  } cases[] = {
      {"no length, one byte past the cap", Reply{.chunks = pieces}, archive.size() - 1,
       fmt::format("download larger than {} bytes", archive.size() - 1)},
      {"no length, exactly the cap", Reply{.chunks = pieces}, archive.size(), std::nullopt},
      {"an announced length past the cap", Reply{.body = archive}, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaInstallSettings s = ollama_install_settings();
    s.max_unannounced_bytes = c.cap;
    set_ollama_install_settings(s);
    server.route("GET", "/ollama/ollama/releases/x.tgz", c.reply);
    auto answer = install(releases() + "x.tgz", testing::sha256_hex(archive));
    EXPECT_FALSE(fs::exists(t.managed() / "staging"));
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), to_json(OllamaInstallFailure{*c.refused, "net"}));
    } else {
      EXPECT_TRUE(answer) << answer.error().dump();
    }
  }
}

// A server that stops sending part way through, keeping the connection open, ends the download after the
// read time-out instead of holding the install for good.
TEST_F(InstallTest, AnAnswerThatStopsSendingEndsTheDownload) {
  OllamaInstallSettings s = ollama_install_settings();
  s.read_timeout = std::chrono::milliseconds(300);
  set_ollama_install_settings(s);
  const std::string archive = release();
  server.route("GET", "/ollama/ollama/releases/x.tgz", Reply{.chunks = {archive.substr(0, 100)}, .stall = true});
  auto answer = install(releases() + "x.tgz", testing::sha256_hex(archive));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()["kind"], "net");
  EXPECT_TRUE(answer.error()["detail"].get<std::string>().starts_with("stream interrupted: ")) << answer.error().dump();
  EXPECT_FALSE(fs::exists(t.managed() / "staging"));
}

// A cancel that comes right after the request, before the install's task has run, still counts; and while
// an install is admitted a second one is refused at once.
TEST_F(InstallTest, OneInstallAtATimeAndAnEarlyCancelIsKept) {
  const std::string archive = release();
  server.route("GET", "/ollama/ollama/releases/x.tgz", Reply{.body = archive});
  ASSERT_TRUE(admit_ollama_install(t.app, releases() + "x.tgz"));
  auto second = install(releases() + "x.tgz", testing::sha256_hex(archive));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().dump(), R"({"detail":"another Ollama install is already running","kind":"perm"})");

  ASSERT_TRUE(call("ollama_install_cancel"));
  auto first = t.run(ollama_install_managed_task(t.app, releases() + "x.tgz", testing::sha256_hex(archive)));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), (OllamaInstallFailure{"cancelled", "perm"}));

  // The slot is free again, and the stale cancel does not stop the next install.
  auto third = install(releases() + "x.tgz", testing::sha256_hex(archive));
  EXPECT_TRUE(third) << third.error().dump();
}

TEST_F(InstallTest, OnlyTheFinalStartFailing) {
  const std::string archive = testing::make_archive(
      ArchiveFormat::TarGz, testing::fake_ollama_entries({{"mode", "exit"}, {"port", ollama_port}}));
  server.route("GET", "/ollama/ollama/releases/download/v0.8.0/x.tgz", Reply{.body = archive});
  auto answer = install(releases() + "download/v0.8.0/x.tgz", testing::sha256_hex(archive));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().dump(), R"({"detail":"ollama serve started but daemon did not answer in time","kind":"perm"})");
  // The new copy and its version stay in place.
  EXPECT_EQ(testing::read_file(t.managed() / "version.txt"), "0.8.0");
  EXPECT_TRUE(fs::exists(t.managed() / "bin/ollama"));
}

}  // namespace
}  // namespace kavelo
