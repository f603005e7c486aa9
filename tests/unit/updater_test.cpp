// The self-update facility: versions, minisign signatures (ours and the minisign program's), the manifest,
// safe unpacking, the folder swap, and the download's limits against a local https update service.
#include "platform/updater.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>

#include "platform/archive_names.hpp"
#include "platform/runtime.hpp"
#include "support/archive.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace kavelo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::make_tar_gz;
using testing::MinisignKeyPair;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every file and link below `root` with its content (a link: "-> target"), to compare a folder before and after.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel + "/"] = "";
  }
  return out;
}

TEST(UpdaterVersion, OrdersBySemanticVersionRules) {
  // Each is below the next.
  const std::vector<std::string> ascending = {
      "1.9.99",      "2.0.0",      "2.1.9",       "2.1.23-alpha", "2.1.23-alpha.1", "2.1.23-alpha.beta",
      "2.1.23-beta", "2.1.23-beta.2", "2.1.23-beta.11", "2.1.23-rc.1", "2.1.23", "2.1.24", "2.2.0", "10.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(compare_versions(*parse_version("2.1.23+build.7"), *parse_version("2.1.23")), 0);
  for (const char* bad : {"", "2", "2.1", "2.1.23.4", "v2.1.23", "02.1.23", "2.1.x", "2.1.23-", "2.1.23-a..b",
                          "2.1.23-01", "2.1.-1", " 2.1.23"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterMinisign, SignaturesOfBothFormsVerify) {
  MinisignKeyPair keys;
  auto key = parse_public_key_base64(keys.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), keys.key_id_text());
  const std::string data = "the application archive";
  for (bool prehashed : {true, false}) {
    auto sig = parse_signature(keys.sign(data, prehashed));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(verify(*key, *sig, data)) << prehashed;
  }
}

// One flipped byte in the data, the signature, the trusted comment or the global signature, and a
// signature by another key, each fail with their own reason.
TEST(UpdaterMinisign, AnyChangeFailsWithItsReason) {
  MinisignKeyPair keys, other;
  const auto key = *parse_public_key(keys.public_key_file());
  const std::string data = "the application archive";
  for (bool prehashed : {true, false}) {
    const auto good = *parse_signature(keys.sign(data, prehashed));
    auto flipped_sig = good;
    flipped_sig.signature[5] ^= 1;
    auto flipped_comment = good;
    flipped_comment.trusted_comment[0] ^= 1;
    auto flipped_global = good;
    flipped_global.global_signature[63] ^= 1;
    auto other_key_same_id = *parse_signature(other.sign(data, prehashed));
    other_key_same_id.key_id = good.key_id;
    struct Case {
      const char* name;
      MinisignSignature sig;
      std::string data;
      std::string error_part;
    } cases[] = {
        {"data", good, "the application archivE", "does not match the update archive"},
        {"signature", flipped_sig, data, "does not match the update archive"},
        {"trusted comment", flipped_comment, data, "trusted comment does not match"},
        {"global signature", flipped_global, data, "trusted comment does not match"},
        {"another key", *parse_signature(other.sign(data, prehashed)), data, "signature was made with another key"},
        {"another key, same id", other_key_same_id, data, "does not match the update archive"},
    };
    for (const auto& c : cases) {
      auto r = verify(key, c.sig, c.data);
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

// A file is checked as it is read: the prehashed form at any length; the legacy form needs the whole file
// in memory, so one above its bound is refused before it is read.
TEST(UpdaterMinisign, FilesAreCheckedAsAStreamAndLegacyOnesOnlyUpToABound) {
  MinisignKeyPair keys;
  const auto key = *parse_public_key(keys.public_key_file());
  TempDir dir;
  const fs::path large = dir.path() / "large.tar.gz", small = dir.path() / "small.tar.gz";
  {
    // One byte past the 64 MiB promised for the legacy form, written out so a changed bound fails here.
    const std::string data(64 * 1024 * 1024 + 1, 'k');
    write_file(large, data);
    const auto prehashed = *parse_signature(keys.sign(data, true));
    const auto legacy = *parse_signature(keys.sign(data, false));
    auto verified = verify_file(key, prehashed, large);
    EXPECT_TRUE(verified) << verified.error();
    auto refused = verify_file(key, legacy, large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the update archive is signed in minisign's legacy form, which is checked only for "
                               "archives of up to 67108864 bytes; this one is larger");
  }
  const std::string data(1000, 's');
  write_file(small, data);
  const auto prehashed = *parse_signature(keys.sign(data, true));
  const auto legacy = *parse_signature(keys.sign(data, false));
  EXPECT_TRUE(verify_file(key, legacy, small, 1000));
  EXPECT_FALSE(verify_file(key, legacy, small, 999));
  EXPECT_TRUE(verify_file(key, prehashed, small, 999));
  EXPECT_TRUE(verify_file(key, prehashed, small, 0));
}

TEST(UpdaterMinisign, KeyAndSignatureTextsAreParsedStrictly) {
  MinisignKeyPair keys;
  const std::string key_file = keys.public_key_file();
  const std::string sig_file = keys.sign("x");
  const auto key_line = key_file.substr(key_file.find('\n') + 1);
  for (const std::string& bad : {
           std::string(), key_line,
           "untrusted comment: k\n" + key_line.substr(0, key_line.size() - 2) + "\n",  // short
           "untrusted comment: k\n" + key_line.substr(0, 4) + " " + key_line.substr(4),  // a blank inside
       })
    EXPECT_FALSE(parse_public_key(bad)) << bad;
  EXPECT_FALSE(parse_public_key_base64("not base64!"));
  // The public-key line of another algorithm.
  auto raw = *base64_decode(key_line.substr(0, key_line.size() - 1));
  raw[1] = 'X';
  EXPECT_FALSE(parse_public_key("untrusted comment: k\n" + testing::base64_encode(raw) + "\n"));

  std::vector<std::string> lines;
  for (std::size_t at = 0, next; at < sig_file.size(); at = next + 1) {
    next = sig_file.find('\n', at);
    lines.push_back(sig_file.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 4u);
  auto join = [](std::vector<std::string> l) {
    std::string s;
    for (auto& x : l) s += x + "\n";
    return s;
  };
  EXPECT_TRUE(parse_signature(join(lines)));
  EXPECT_FALSE(parse_signature(join({lines[0], lines[1], lines[2]})));
  EXPECT_FALSE(parse_signature(join({lines[0], lines[1], "comment: " + lines[2], lines[3]})));
  EXPECT_FALSE(parse_signature(join({lines[0], lines[1] + "=", lines[2], lines[3]})));
  EXPECT_FALSE(parse_signature(join({lines[0], lines[1], lines[2], lines[3].substr(4)})));
  auto alg = *base64_decode(lines[1]);
  alg[1] = 'x';
  EXPECT_FALSE(parse_signature(join({lines[0], testing::base64_encode(alg), lines[2], lines[3]})));

  for (const char* bad : {"", "A", "AB=C", "AB==CD==", "A===", "ABC*"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  EXPECT_EQ(*base64_decode("a2F2ZWxv"), "kavelo");
  EXPECT_EQ(*base64_decode("a2F2ZQ=="), "kave");
}

// Signatures made by the minisign program verify, in both forms; ours verify with it; one flipped byte in
// the file, the signature or the trusted comment fails.
TEST(UpdaterMinisign, InteroperatesWithTheMinisignProgram) {
  ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0) << "the minisign program is not installed";
  TempDir dir;
  const fs::path pub = dir.path() / "key.pub", sec = dir.path() / "key.sec", file = dir.path() / "update.tar.gz";
  write_file(file, make_tar_gz({ArchiveEntry::file("kavelo-desktop", "#!/bin/sh\n", 0755)}));
  ASSERT_EQ(std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null", pub.string(), sec.string()).c_str()), 0);
  auto key = parse_public_key(read_file(pub));
  ASSERT_TRUE(key) << key.error();

  for (bool legacy : {false, true}) {
    const fs::path sig = dir.path() / (legacy ? "legacy.minisig" : "hashed.minisig");
    ASSERT_EQ(std::system(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t 'release 2.2.0' >/dev/null",
                                      legacy ? "-l" : "", sec.string(), file.string(), sig.string())
                              .c_str()),
              0);
    const std::string sig_text = read_file(sig);
    auto parsed = parse_signature(sig_text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "release 2.2.0");
    EXPECT_TRUE(verify_file(*key, *parsed, file)) << legacy;

    // A flipped byte in the archive.
    std::string bytes = read_file(file);
    bytes[bytes.size() / 2] ^= 0x01;
    const fs::path tampered = dir.path() / "tampered.tar.gz";
    write_file(tampered, bytes);
    EXPECT_FALSE(verify_file(*key, *parsed, tampered));
    // A flipped character in the signature line and in the trusted comment (the texts stay well-formed).
    const auto line2 = sig_text.find('\n') + 1;
    std::string bad_sig = sig_text;
    bad_sig[line2 + 20] = bad_sig[line2 + 20] == 'A' ? 'B' : 'A';
    auto p = parse_signature(bad_sig);
    EXPECT_TRUE(!p || !verify_file(*key, *p, file));
    std::string bad_comment = sig_text;
    bad_comment.replace(bad_comment.find("release 2.2.0"), 13, "release 9.9.9");
    EXPECT_FALSE(verify_file(*key, *parse_signature(bad_comment), file));
  }

  // The other way round: a signature of ours passes the program's own check.
  MinisignKeyPair keys;
  write_file(dir.path() / "ours.pub", keys.public_key_file());
  write_file(dir.path() / "ours.minisig", keys.sign(read_file(file)));
  EXPECT_EQ(std::system(fmt::format("minisign -V -q -p '{}' -x '{}' -m '{}'", (dir.path() / "ours.pub").string(),
                                    (dir.path() / "ours.minisig").string(), file.string())
                            .c_str()),
            0);
}

// A key pair made by the minisign program, and its signature of a file (trusted comment "release 2.2.0").
class MinisignProgram : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path() / "update.tar.gz", pub = dir.path() / "key.pub", sec = dir.path() / "key.sec",
           sig = dir.path() / "update.minisig";

  void SetUp() override {
    write_file(file, "the application archive");
    const std::string make = fmt::format(
        "command -v minisign >/dev/null && minisign -G -W -p '{}' -s '{}' >/dev/null && minisign -S -s '{}' -m '{}' "
        "-x '{}' -t 'release 2.2.0' >/dev/null",
        pub.string(), sec.string(), sec.string(), file.string(), sig.string());
    ASSERT_EQ(std::system(make.c_str()), 0) << "the minisign program is not installed or failed";
  }
};

// The minisign program's verdict on `file` with that public-key file and signature file.
bool program_verifies(const fs::path& pub, const fs::path& sig, const fs::path& file) {
  return std::system(fmt::format("minisign -V -q -p '{}' -x '{}' -m '{}' 2>/dev/null", pub.string(), sig.string(),
                                 file.string())
                         .c_str()) == 0;
}

// A signature file as an editor or another system may leave it, judged by the minisign program and by us:
// the verdicts agree. CRLF line ends and lines after the fourth pass; other line ends, blank lines before
// the end and blanks inside a line do not.
TEST_F(MinisignProgram, SignatureFilesAreReadAsItReadsThem) {
  const fs::path variant = dir.path() / "variant.minisig";
  const auto key = parse_public_key(read_file(pub));
  ASSERT_TRUE(key) << key.error();
  const std::string made = read_file(sig);
  std::vector<std::string> l;
  for (std::size_t at = 0, next; at < made.size(); at = next + 1) {
    next = made.find('\n', at);
    l.push_back(made.substr(at, next - at));
  }
  ASSERT_EQ(l.size(), 4u);
  const auto ended = [](const std::vector<std::string>& lines, std::string_view end) {
    std::string s;
    for (const auto& x : lines) s += x + std::string(end);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"as written", made, true},
      {"CRLF line ends", ended(l, "\r\n"), true},
      {"CRLF, the last line unended", ended(l, "\r\n").substr(0, ended(l, "\r\n").size() - 2), true},
      {"the last line unended", made.substr(0, made.size() - 1), true},
      {"one more empty line", made + "\n", true},
      {"three more empty lines", made + "\n\n\n", true},
      {"CRLF and one more empty line", ended(l, "\r\n") + "\r\n", true},
      {"a line of text after the fourth", made + "more text\n", true},
      {"CR line ends", ended(l, "\r"), false},
      {"two CRs before each LF", ended(l, "\r\r\n"), false},
      {"an empty line first", "\n" + made, false},
      {"an empty line after the signature", ended({l[0], l[1], "", l[2], l[3]}, "\n"), false},
      {"three lines", ended({l[0], l[1], l[2]}, "\n"), false},
      {"a blank after the signature", ended({l[0], l[1] + " ", l[2], l[3]}, "\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(variant, c.text);
    EXPECT_EQ(program_verifies(pub, variant, file), c.accepted) << "the minisign program's verdict";
    const auto parsed = parse_signature(c.text);
    const auto verified = parsed ? verify_file(*key, *parsed, file) : std::unexpected(parsed.error());
    EXPECT_EQ(verified.has_value(), c.accepted) << (verified ? "accepted" : verified.error());
    if (parsed && c.accepted) {
      EXPECT_EQ(parsed->trusted_comment, "release 2.2.0");
    }
  }
}

// A public-key file as an editor or another system may leave it, judged by the minisign program and by us:
// the verdicts agree. The first line is a comment whatever it says, up to 1,023 bytes with its line end; the
// key line ends at its first CR or LF; what follows it is not read.
TEST_F(MinisignProgram, PublicKeyFilesAreReadAsItReadsThem) {
  const fs::path variant = dir.path() / "variant.pub";
  const auto signature = parse_signature(read_file(sig));
  ASSERT_TRUE(signature) << signature.error();
  const std::string made = read_file(pub);
  const auto comment = made.substr(0, made.find('\n'));
  const auto key = made.substr(comment.size() + 1, made.size() - comment.size() - 2);
  ASSERT_EQ(made, comment + "\n" + key + "\n");
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"as written", made, true},
      {"CRLF line ends", comment + "\r\n" + key + "\r\n", true},
      {"CRLF, the last line unended", comment + "\r\n" + key, true},
      {"the last line unended", comment + "\n" + key, true},
      {"one more empty line", made + "\n", true},
      {"three more empty lines", made + "\n\n\n", true},
      {"CRLF and one more empty line", comment + "\r\n" + key + "\r\n\r\n", true},
      {"two CRs before each LF", comment + "\r\r\n" + key + "\r\r\n", true},
      {"a line of text after the key", made + "more text\n", true},
      {"a comment of another wording", "comment: ours\n" + key + "\n", true},
      {"an empty comment line", "\n" + key + "\n", true},
      {"a comment line of 1,022 bytes", std::string(1022, 'c') + "\n" + key + "\n", true},
      {"a comment line of 1,023 bytes", std::string(1023, 'c') + "\n" + key + "\n", false},
      {"a comment line of 1,021 bytes, CRLF", std::string(1021, 'c') + "\r\n" + key + "\r\n", true},
      {"a comment line of 1,022 bytes, CRLF", std::string(1022, 'c') + "\r\n" + key + "\r\n", false},
      {"CR line ends", comment + "\r" + key + "\r", false},
      {"an empty line first", "\n" + made, false},
      {"the key line alone", key + "\n", false},
      {"a blank after the key", comment + "\n" + key + " \n", false},
      {"a blank before the key", comment + "\n " + key + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(variant, c.text);
    EXPECT_EQ(program_verifies(variant, sig, file), c.accepted) << "the minisign program's verdict";
    const auto parsed = parse_public_key(c.text);
    const auto verified = parsed ? verify_file(*parsed, *signature, file) : std::unexpected(parsed.error());
    EXPECT_EQ(verified.has_value(), c.accepted) << (verified ? "accepted" : verified.error());
    // As the application manifest holds it.
    EXPECT_EQ(parse_public_key_base64(testing::base64_encode(c.text)).has_value(), c.accepted);
  }
}

// The trusted comment says which release an archive is: "kavelo", its version and, since platforms are named,
// its platform, one blank between each; nothing else is read as a release.
TEST(UpdaterRelease, TheTrustedCommentNamesTheVersionAndThePlatform) {
  const auto named = parse_release_comment("kavelo 2.1.24 darwin-x86_64");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->version, "2.1.24");
  EXPECT_EQ(named->target, "darwin-x86_64");
  const auto version_only = parse_release_comment("kavelo 2.1.24-rc.1");
  ASSERT_TRUE(version_only) << version_only.error();
  EXPECT_EQ(version_only->version, "2.1.24-rc.1");
  EXPECT_EQ(version_only->target, std::nullopt);
  for (const char* refused : {"", "kavelo", "kavelo 2.1", "Kavelo 2.1.24", "kavelo  2.1.24", "kavelo 2.1.24 ",
                              "kavelo 2.1.24 linux-x86_64 extra", " kavelo 2.1.24", "release 2.2.0",
                              "timestamp:1765000000\tfile:kavelo-2.1.24-linux-x86_64.tar.gz\thashed"}) {
    const auto r = parse_release_comment(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), "the update archive's signature does not say which release it is: its trusted comment "
                         "must be \"kavelo <version> <platform>\"");
  }
}

// The first bytes of programs of each kind: an ELF file (64-bit, little-endian) for a machine, a Mach-O file
// (64-bit) for a processor, and a universal Mach-O file holding several.
std::string elf_program(std::uint16_t machine, char word_size = 2) {
  std::string bytes(64, '\0');
  bytes.replace(0, 4, "\x7f" "ELF");
  bytes[4] = word_size;
  bytes[5] = 1;
  bytes[18] = static_cast<char>(machine & 0xff);
  bytes[19] = static_cast<char>(machine >> 8);
  return bytes + "the rest of the program";
}
std::string bytes_of(std::uint32_t v, bool big_endian) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[big_endian ? 3 - i : i] = static_cast<char>(v >> 8 * i);
  return out;
}
std::string mach_o_program(std::uint32_t cpu) {
  return bytes_of(0xfeedfacf, false) + bytes_of(cpu, false) + std::string(24, '\0') + "the rest";
}
std::string universal_program(const std::vector<std::uint32_t>& cpus) {
  std::string bytes = bytes_of(0xcafebabe, true) + bytes_of(static_cast<std::uint32_t>(cpus.size()), true);
  for (auto cpu : cpus) bytes += bytes_of(cpu, true) + std::string(16, '\0');
  return bytes + "the slices";
}
constexpr std::uint16_t kElfX86_64 = 62, kElfAarch64 = 183;
constexpr std::uint32_t kMachX86_64 = 0x01000007, kMachArm64 = 0x0100000c;

// A release signed before platforms were named is known for its platform by its program's executable format.
TEST(UpdaterRelease, AProgramIsKnownForItsPlatformByItsExecutableFormat) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    const char* target;
    bool fits;
  } cases[] = {
      {"ELF x86-64", elf_program(kElfX86_64), "linux-x86_64", true},
      {"ELF aarch64", elf_program(kElfAarch64), "linux-aarch64", true},
      {"ELF aarch64 on x86-64", elf_program(kElfAarch64), "linux-x86_64", false},
      {"32-bit ELF", elf_program(kElfX86_64, 1), "linux-x86_64", false},
      {"ELF for a Mac", elf_program(kElfX86_64), "darwin-x86_64", false},
      {"Mach-O x86_64", mach_o_program(kMachX86_64), "darwin-x86_64", true},
      {"Mach-O arm64 on x86_64", mach_o_program(kMachArm64), "darwin-x86_64", false},
      {"Mach-O on Linux", mach_o_program(kMachX86_64), "linux-x86_64", false},
      {"universal with x86_64", universal_program({kMachArm64, kMachX86_64}), "darwin-x86_64", true},
      {"universal without x86_64", universal_program({kMachArm64}), "darwin-x86_64", false},
      {"universal, its list cut short", universal_program({kMachArm64, kMachX86_64}).substr(0, 30), "darwin-x86_64",
       false},
      {"a script", "#!/bin/sh\nexec true\n", "linux-x86_64", false},
      {"empty", "", "linux-x86_64", false},
      {"an unknown platform", elf_program(kElfX86_64), "linux-riscv64", false},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "kavelo-desktop", c.program);
    const auto r = check_program_platform(dir.path() / "kavelo-desktop", c.target);
    EXPECT_EQ(r.has_value(), c.fits) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), fmt::format("the update archive's program is not built for {}, and its signature names no "
                                       "platform",
                                       c.target))
          << c.name;
    }
  }
  EXPECT_FALSE(check_program_platform(dir.path() / "missing", "linux-x86_64"));
  // This very program is one of this platform's.
  EXPECT_TRUE(check_program_platform("/proc/self/exe", Config::default_target()));
}

TEST(UpdaterManifest, ReadsTheEntryOfThisPlatform) {
  const std::string sig = MinisignKeyPair().sign("x");
  nlohmann::json doc{{"version", "2.2.0"},
                     {"notes", "Faster start"},
                     {"platforms",
                      {{"linux-x86_64", {{"url", "https://u.example/a.tar.gz"}, {"signature", testing::base64_encode(sig)},
                                         {"length", 1234}}},
                       {"darwin-x86_64", {{"url", "https://u.example/m.tar.gz"}, {"signature", "AAAA"}}}}}};
  auto r = parse_manifest(doc.dump(), "linux-x86_64");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "2.2.0");
  EXPECT_EQ(r->notes, "Faster start");
  EXPECT_EQ(r->url, "https://u.example/a.tar.gz");
  EXPECT_EQ(r->signature, sig);
  EXPECT_EQ(r->length, 1234u);
  doc["notes"] = nullptr;
  EXPECT_EQ(parse_manifest(doc.dump(), "linux-x86_64")->notes, std::nullopt);

  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* error_part;
  } cases[] = {
      {"no version", [](auto& d) { d.erase("version"); }, "\"version\""},
      {"bad version", [](auto& d) { d["version"] = "2.2"; }, "invalid version"},
      {"notes not text", [](auto& d) { d["notes"] = 3; }, "\"notes\""},
      {"no platforms", [](auto& d) { d.erase("platforms"); }, "\"platforms\""},
      {"no entry here", [](auto& d) { d["platforms"].erase("linux-x86_64"); }, "offers nothing for the platform linux-x86_64"},
      {"no url", [](auto& d) { d["platforms"]["linux-x86_64"].erase("url"); }, "\"url\""},
      {"bad signature", [](auto& d) { d["platforms"]["linux-x86_64"]["signature"] = "%%"; }, "\"signature\""},
      {"negative length", [](auto& d) { d["platforms"]["linux-x86_64"]["length"] = -1; }, "\"length\""},
  };
  for (const auto& c : cases) {
    auto changed = doc;
    c.change(changed);
    auto bad = parse_manifest(changed.dump(), "linux-x86_64");
    ASSERT_FALSE(bad) << c.name;
    EXPECT_NE(bad.error().find(c.error_part), std::string::npos) << c.name << ": " << bad.error();
  }
  EXPECT_FALSE(parse_manifest("[1]", "linux-x86_64"));
  EXPECT_FALSE(parse_manifest("{", "linux-x86_64"));
}

TEST(UpdaterArchive, UnpacksFilesFoldersAndInnerLinks) {
  TempDir dir;
  write_file(dir.path() / "a.tar.gz",
             make_tar_gz({ArchiveEntry::folder("./"), ArchiveEntry::file("./kavelo-desktop", "#!/bin/sh\n", 04755),
                          ArchiveEntry::folder("resources/"), ArchiveEntry::file("resources/engine/run", "engine", 0700),
                          ArchiveEntry::symlink("resources/current", "engine/run"),
                          ArchiveEntry::symlink("resources/self", "."),
                          ArchiveEntry::file("resources/./notes", "n"),
                          ArchiveEntry::hardlink("resources/copy", "resources/engine/run")}));
  const fs::path into = dir.path() / "out";
  fs::create_directory(into);
  auto r = unpack_archive(dir.path() / "a.tar.gz", into);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snapshot(into), (std::map<std::string, std::string>{{"kavelo-desktop", "#!/bin/sh\n"},
                                                                 {"resources/", ""},
                                                                 {"resources/engine/", ""},
                                                                 {"resources/engine/run", "engine"},
                                                                 {"resources/current", "-> engine/run"},
                                                                 {"resources/self", "-> ."},
                                                                 {"resources/notes", "n"},
                                                                 {"resources/copy", "engine"}}));
  struct stat st {};
  ASSERT_EQ(::stat((into / "kavelo-desktop").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(st.st_mode & S_ISUID) << "special bits are never restored";
}

// The one check of names and link targets, shared with the Ollama unpacker.
TEST(UpdaterArchive, NamesAreNormalisedOrRefused) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"kavelo-desktop", "kavelo-desktop"},
      {"./kavelo-desktop", "kavelo-desktop"},
      {"resources/./engine", "resources/engine"},
      {"resources/", "resources"},
      {"./", ""},
      {".", ""},
      {"...", "..."},
      {"a..b/c", "a..b/c"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {".//tmp/x", std::nullopt},  // "/tmp/x" once "./" is stripped
      {"./../x", std::nullopt},
      {"a//b", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\b", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(archive_relative_path(name), expected) << name;
    EXPECT_EQ(archive_link_target_allowed(name), expected.has_value()) << name;
  }
}

// Hostile archives, each refused whole, with nothing written or linked outside the folder: names that are
// absolute once "./" is stripped, links whose target only looks inside, chains of links, and hard links
// to files outside or to links.
TEST(UpdaterArchive, HostileArchivesAreRefusedAndWriteNothingOutside) {
  using E = ArchiveEntry;
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  const std::string victim = (outside / "victim").string();  // absolute, so "./" + it begins ".//"
  const std::string escape = (outside / "escape").string();
  struct Case {
    const char* name;
    std::vector<E> entries;
    const char* error_part;
  } cases[] = {
      {"absolute", {E::file(escape, "x")}, "may lead outside"},
      {"absolute after \"./\"", {E::file("./" + escape, "x")}, "may lead outside"},
      {"\"..\"", {E::file("resources/../../escape", "x")}, "may lead outside"},
      {"empty part", {E::file("resources//x", "x")}, "may lead outside"},
      {"hard link to an absolute file", {E::hardlink("resources/h", victim)}, "link pointing outside"},
      {"hard link to a file after \"./\"", {E::hardlink("resources/h", "./" + victim)}, "link pointing outside"},
      {"hard link up", {E::hardlink("resources/h", "../../outside/victim")}, "link pointing outside"},
      {"hard link to the folder", {E::hardlink("resources/h", "./")}, "link pointing outside"},
      {"hard link to a link", {E::symlink("resources/l", "x"), E::hardlink("resources/h", "resources/l")},
       "not a file in it"},
      {"hard link to nothing yet", {E::hardlink("resources/h", "resources/later"), E::file("resources/later", "x")},
       "not a file in it"},
      {"link to an absolute path", {E::symlink("resources/out", outside.string())}, "link pointing outside"},
      {"link up", {E::symlink("resources/out", "../../outside")}, "link pointing outside"},
      {"link from a \".\" folder", {E::folder("a"), E::symlink("a/./b", "../..")}, "link pointing outside"},
      // Read as plain folders, "s/s/../.." stays inside; with "s" the folder itself it leaves it twice.
      {"chain of links", {E::symlink("s", "."), E::symlink("a", "s/s/../../outside/victim")}, "link pointing outside"},
      {"file through a link", {E::symlink("s", "."), E::file("s/x", "x")}, "written through a link"},
      {"file over a link", {E::symlink("resources/l", "x"), E::file("resources/l", "x")}, "written through a link"},
      {"folder through a link", {E::symlink("s", "resources"), E::folder("s/inner")}, "written through a link"},
      {"hard link through a link",
       {E::file("resources/f", "x"), E::symlink("s", "resources"), E::hardlink("h", "s/f")},
       "written through a link"},
      {"a link in place of the folder", {E::symlink(".", "resources")}, "in place of its folder"},
      {"device", {E::fifo("resources/pipe")}, "unsupported kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "app");
    fs::remove_all(outside);
    write_file(victim, "untouched");
    std::vector<E> entries{E::folder("resources")};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    write_file(dir.path() / "a.tar.gz", make_tar_gz(entries));
    const fs::path into = dir.path() / "app" / "staging";
    fs::create_directories(into);
    auto r = unpack_archive(dir.path() / "a.tar.gz", into);
    EXPECT_FALSE(r) << "accepted";
    if (!r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    EXPECT_EQ(snapshot(outside), (std::map<std::string, std::string>{{"victim", "untouched"}}));
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "a hard link to the file outside was made";
  }
  write_file(dir.path() / "a.tar.gz", "not an archive at all");
  fs::create_directories(dir.path() / "out");
  EXPECT_FALSE(unpack_archive(dir.path() / "a.tar.gz", dir.path() / "out"));
}

TEST(UpdaterSwap, ReplacesTheFolderOrLeavesItAsItWas) {
  TempDir dir;
  const fs::path installed = dir.path() / "Kavelo", fresh = dir.path() / "new";
  write_file(installed / "kavelo-desktop", "old");
  write_file(fresh / "kavelo-desktop", "new");
  ASSERT_TRUE(swap_folders(installed, fresh));
  EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new");
  EXPECT_FALSE(fs::exists(fresh));
  // Nothing but the installed folder is left beside it: the old one is gone.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Kavelo"});

  // The new folder cannot be moved in: the old one is put back.
  auto failed = swap_folders(installed, dir.path() / "missing");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("could not put the new application in place"), std::string::npos) << failed.error();
  EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new");
  names.clear();
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Kavelo"});
}

class UpdaterServiceTest : public ::testing::Test {
 protected:
  Runtime rt{2, 1};
  testing::UpdateServer service;
  TempDir dir;
  fs::path installed = dir.path() / "Kavelo";

  void SetUp() override { put_old_install(); }

  // The installed program as it stood before any update: its binary and one resource.
  void put_old_install() {
    fs::remove_all(installed / "resources");
    write_file(installed / "kavelo-desktop", "old program");
    fs::permissions(installed / "kavelo-desktop", fs::perms::owner_all);
    write_file(installed / "resources" / "engine", "old engine");
  }

  Config config() const {
    Config c;
    c.endpoints = {service.endpoint()};
    c.pubkey = service.key().public_key_base64();
    c.current_version = "2.1.23";
    c.program = installed / "kavelo-desktop";
    c.tls = service.tls();
    c.timeout = 20s;
    return c;
  }

  // `received`, when given, counts the bytes of the archive that were taken.
  std::expected<void, std::string> install(const Config& c, std::uint64_t* received = nullptr) {
    auto updater = Updater::build(c);
    if (!updater) return std::unexpected(updater.error());
    auto found = rt.block_on(updater->check());
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("nothing offered"));
    return rt.block_on(updater->download_and_install(
        **found, [received](std::size_t n, auto) { received && (*received += n); }, [] {}));
  }

  // Holds an install's outcome against the expected one: refused with a reason that holds `refused`, leaving
  // the installed folder as it was `before`; or, with no reason given, installed. Answers whether it installed.
  bool installed_as_expected(const std::expected<void, std::string>& r, const char* refused,
                             const std::map<std::string, std::string>& before) const {
    if (!refused) {
      EXPECT_TRUE(r) << r.error();
      return r.has_value();
    }
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().find(refused), std::string::npos) << r.error();
    }
    EXPECT_EQ(snapshot(installed), before);
    return false;
  }
  std::size_t archive_requests() { return service.server().requests_to("/download/").size(); }

  // What lies beside the installed folder: only it, when nothing was left behind.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A body that never ends: one byte at a time, each after a short pause, so that it never waits long enough
  // for a no-data limit.
  static testing::Reply drip() {
    testing::Reply r;
    r.produce = [] { return std::optional<std::string>("x"); };
    r.chunk_delay = 20ms;
    return r;
  }

  static std::string new_app() {
    return make_tar_gz({ArchiveEntry::file("kavelo-desktop", "new program", 0755),
                        ArchiveEntry::file("resources/engine", "new engine")});
  }
};

TEST_F(UpdaterServiceTest, BuildRefusesWhatItCannotTrust) {
  auto c = config();
  c.endpoints = {"http://127.0.0.1:1/desktop/latest.json"};
  EXPECT_EQ(Updater::build(c).error(), kHttpsOnlyText);
  c.endpoints = {"HTTPS://127.0.0.1:1/desktop/latest.json"};
  EXPECT_EQ(Updater::build(c).error(), kHttpsOnlyText);
  // Every endpoint is held to https, not only the first.
  c.endpoints = {service.endpoint(), "http://127.0.0.1:1/desktop/latest.json"};
  const auto second_http = Updater::build(c);
  ASSERT_FALSE(second_http);
  EXPECT_EQ(second_http.error(), kHttpsOnlyText);
  c = config();
  c.pubkey = "AAAA";
  EXPECT_FALSE(Updater::build(c));
}

// An endpoint that cannot be reached, fails or keeps silent gives way to the next; the first that serves
// the manifest ends the search, and when none does the last one's reason is the answer.
TEST_F(UpdaterServiceTest, EachEndpointIsTriedUntilOneServesTheManifest) {
  service.offer({.archive = new_app()});
  const std::string good = service.endpoint();
  const std::string origin = good.substr(0, good.find("/desktop/"));
  const std::string failing = origin + "/failing/latest.json", silent_at = origin + "/silent/latest.json",
                    no_content = origin + "/none/latest.json", unreachable = "https://127.0.0.1:1/desktop/latest.json";
  testing::Reply silent;
  silent.silent = true;
  service.server().route("GET", "/failing/latest.json", testing::Reply::text(500, "down"));
  service.server().route("GET", "/silent/latest.json", silent);
  service.server().route("GET", "/none/latest.json", testing::Reply::text(204, ""));
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    const char* answer;  // the version offered, "" when nothing is, or the beginning of the error
    std::size_t asked_good, asked_failing;
  } cases[] = {
      {"the first cannot be reached", {unreachable, good}, "2.2.0", 1, 0},
      {"the first answers 500", {failing, good}, "2.2.0", 1, 1},
      {"the first never answers", {silent_at, good}, "2.2.0", 1, 0},
      {"two fail before the third", {failing, unreachable, good}, "2.2.0", 1, 1},
      {"the first serves it", {good, failing}, "2.2.0", 1, 0},
      {"the first answers that it offers nothing", {no_content, good}, "", 0, 0},
      {"none serves it: the last one's reason", {silent_at, failing},
       "the update manifest request failed with status: 500", 0, 1},
      {"none serves it, the last never answers", {failing, silent_at},
       "could not fetch the update manifest: ", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = config();
    conf.endpoints = c.endpoints;
    conf.manifest_limits = {20s, 300ms};
    const auto good_before = service.server().requests_to("/desktop/").size();
    const auto failing_before = service.server().requests_to("/failing/").size();
    const auto found = rt.block_on(Updater::build(conf)->check());
    if (found) {
      ASSERT_EQ(found->has_value(), *c.answer != '\0');
      if (*found) {
        EXPECT_EQ((*found)->version, c.answer);
      }
    } else {
      EXPECT_TRUE(found.error().starts_with(c.answer)) << found.error();
    }
    EXPECT_EQ(service.server().requests_to("/desktop/").size() - good_before, c.asked_good);
    EXPECT_EQ(service.server().requests_to("/failing/").size() - failing_before, c.asked_failing);
  }
}

// The manifest and the archive each end within their limits: a server that accepts the request and never
// answers meets the no-data limit, one that sends a byte now and then but never ends meets the limit on the
// whole request.
TEST_F(UpdaterServiceTest, ManifestAndArchiveEachEndWithinTheirLimits) {
  testing::Reply silent;
  silent.silent = true;
  // The other limit of each case is far away, so that only the one named can end it.
  const RequestLimits no_data{20s, 300ms}, whole{700ms, 20s};
  struct Case {
    const char* name;
    std::optional<testing::Reply> manifest, archive;
    RequestLimits manifest_limits, archive_limits;
    const char* error;
  } cases[] = {
      {"a manifest never answered", silent, std::nullopt, no_data, kArchiveLimits,
       "could not fetch the update manifest: "},
      {"a manifest that never ends", drip(), std::nullopt, whole, kArchiveLimits,
       "could not fetch the update manifest: "},
      {"an archive never answered", std::nullopt, silent, kManifestLimits, no_data, ""},
      {"an archive that never ends", std::nullopt, drip(), kManifestLimits, whole, ""},
  };
  const auto before = snapshot(installed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.offer({.archive = new_app(), .reply = c.archive});
    if (c.manifest) service.server().route("GET", "/desktop/latest.json", *c.manifest);
    auto conf = config();
    conf.timeout.reset();  // the limits alone, as for an install
    conf.manifest_limits = c.manifest_limits;
    conf.archive_limits = c.archive_limits;
    const bool by_no_data = (c.manifest ? c.manifest_limits : c.archive_limits).no_data == 300ms;
    auto r = install(conf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_NE(r.error().find(by_no_data ? "nothing received for 300 ms" : "timed out after 700 ms"), std::string::npos)
        << r.error();
    EXPECT_EQ(snapshot(installed), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"Kavelo"});
  }
}

TEST_F(UpdaterServiceTest, OffersOnlyANewerVersion) {
  struct Case {
    const char* offered;
    bool update;
  } cases[] = {{"2.1.24", true}, {"2.2.0", true}, {"2.1.23", false}, {"2.1.22", false}, {"2.1.24-rc.1", true},
               {"2.1.23-rc.1", false}};
  auto updater = *Updater::build(config());
  for (const auto& c : cases) {
    service.offer({.version = c.offered, .archive = new_app()});
    auto found = rt.block_on(updater.check());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->has_value(), c.update) << c.offered;
    if (*found) {
      EXPECT_EQ((*found)->version, c.offered);
      EXPECT_EQ((*found)->notes, "Faster start");
    }
  }
  service.server().route("GET", "/desktop/latest.json", testing::Reply::text(500, "down"));
  auto failed = rt.block_on(updater.check());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the update manifest request failed with status: 500");
}

// The manifest is read up to 1 MiB; a longer one, announced or not, is refused without reading the rest.
TEST_F(UpdaterServiceTest, AManifestLargerThanItsBoundIsRefused) {
  const auto updater = *Updater::build(config());
  service.offer({.archive = new_app()});
  nlohmann::json manifest = {{"version", "2.2.0"}, {"notes", ""}, {"platforms", {{"linux-x86_64", {
      {"url", service.archive_url()}, {"signature", testing::base64_encode(service.sign(new_app()))}}}}}};
  // The promised 1 MiB written out, so a changed bound fails here.
  constexpr std::size_t kPromised = 1024 * 1024;
  manifest["notes"] = std::string(kPromised - manifest.dump().size(), 'n');
  const std::string at_bound = manifest.dump();
  ASSERT_EQ(at_bound.size(), kPromised);
  service.server().route("GET", "/desktop/latest.json", testing::Reply::text(200, at_bound, "application/json"));
  auto found = rt.block_on(updater.check());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->has_value());

  const auto endless =
      testing::Reply::endless(4 * kPromised, 'n', std::make_shared<std::atomic<std::size_t>>(0));
  const std::pair<const char*, testing::Reply> cases[] = {
      {"one byte more, announced", testing::Reply::text(200, at_bound + " ", "application/json")},
      {"four times the bound, unannounced", endless},
  };
  for (const auto& [name, reply] : cases) {
    service.server().route("GET", "/desktop/latest.json", reply);
    auto refused = rt.block_on(updater.check());
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "could not fetch the update manifest: the answer is larger than 1048576 bytes") << name;
  }
}

// A legacy-signed archive is refused as soon as it is known to be longer than that form's bound: from the
// manifest's length before any download, from the answer's length before its body, or while it arrives.
// One within the bound installs, and a prehashed one does at any length, checked as it arrives.
TEST_F(UpdaterServiceTest, LegacySignedArchivesAreBoundedAndPrehashedOnesStream) {
  // Random bytes hardly compress: the archive is longer than the pieces the client reads at a time.
  std::mt19937 random(7);
  std::string noise(256 * 1024, '\0');
  for (auto& ch : noise) ch = static_cast<char>(random());
  const std::string archive = make_tar_gz({ArchiveEntry::file("kavelo-desktop", "new program", 0755),
                                           ArchiveEntry::file("resources/noise", noise)});
  const std::string legacy = service.sign(archive, false);
  const std::uint64_t size = archive.size();
  testing::Reply unannounced;
  for (std::size_t at = 0; at < archive.size(); at += 16 * 1024)
    unannounced.chunks.push_back(archive.substr(at, 16 * 1024));
  const auto before = snapshot(installed);
  struct Case {
    const char* name;
    testing::UpdateServer::Offer offer;
    std::uint64_t bound;
    bool downloads;     // the archive was asked for
    std::optional<bool> body_taken;  // pieces of it were taken (none: as they happen to arrive)
    const char* refused;  // nullptr: installed
  } cases[] = {
      {"legacy, the manifest's length above the bound", {.archive = archive, .signature = legacy, .length = size},
       size - 1, false, false, "legacy form"},
      {"legacy, the answer's length above the bound", {.archive = archive, .signature = legacy}, size - 1, true,
       false, "legacy form"},
      {"legacy, no length, longer than the bound", {.archive = archive, .signature = legacy, .reply = unannounced},
       size / 2, true, std::nullopt, "legacy form"},
      {"legacy at the bound", {.archive = archive, .signature = legacy, .length = size}, size, true, true, nullptr},
      {"prehashed, far above the bound", {.archive = archive, .reply = unannounced}, 1, true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_install();
    service.offer(c.offer);
    auto conf = config();
    conf.max_legacy_signed_bytes = c.bound;
    const auto asked_before = archive_requests();
    std::uint64_t pieces = 0;
    auto r = install(conf, &pieces);
    EXPECT_EQ(archive_requests() - asked_before, c.downloads ? 1u : 0u);
    if (c.body_taken) {
      EXPECT_EQ(pieces > 0, *c.body_taken) << pieces;
    }
    if (installed_as_expected(r, c.refused, before)) {
      EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new program");
      EXPECT_EQ(read_file(installed / "resources" / "noise"), noise);
    }
  }
}

// The manifest names the signature, so one made by another key is refused before the archive is asked for:
// an archive that would never end is never fetched.
TEST_F(UpdaterServiceTest, AnotherKeysSignatureIsRefusedBeforeTheArchiveIsFetched) {
  MinisignKeyPair other;
  const auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  service.offer({.archive = new_app(), .signature = other.sign(new_app()),
                 .reply = testing::Reply::endless(std::size_t(1) << 40, 'x', produced)});
  const auto before = snapshot(installed);
  auto conf = config();
  conf.max_unannounced_archive_bytes = 1024 * 1024;  // so that a download, were there one, would end
  std::uint64_t received = 0;
  auto r = install(conf, &received);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("the signature was made with another key (key id {}, expected {})",
                                   other.key_id_text(), service.key().key_id_text()));
  EXPECT_EQ(service.server().requests_to("/download/").size(), 0u);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(snapshot(installed), before);
  EXPECT_EQ(beside(), std::vector<std::string>{"Kavelo"});
}

// Without a length in the manifest the archive meets a stated cap: an announced length above it is refused
// before the body, and bytes past it end the download. With a length, that length is the bound.
TEST_F(UpdaterServiceTest, WithoutALengthTheArchiveMeetsACap) {
  const std::string archive = new_app();
  const std::uint64_t size = archive.size();
  testing::Reply unannounced;
  unannounced.chunks = {archive.substr(0, size / 2), archive.substr(size / 2)};
  // Far longer than the cap set for it (an answer that does not end at all would fill the disk were the cap
  // missing).
  const auto endless = testing::Reply::endless(64 * 1024 * 1024, 'x', std::make_shared<std::atomic<std::size_t>>(0));
  constexpr std::string_view capped = "the most an update archive may have when the update manifest gives no length";
  struct Case {
    const char* name;
    std::optional<testing::Reply> reply;
    std::optional<std::uint64_t> length;
    std::uint64_t cap;
    std::optional<std::uint64_t> received;  // the bytes taken; none: up to the cap
    bool installs;
  } cases[] = {
      {"unannounced, at the cap", unannounced, std::nullopt, size, size, true},
      {"unannounced, one byte over the cap", unannounced, std::nullopt, size - 1, std::nullopt, false},
      {"announced over the cap", std::nullopt, std::nullopt, size - 1, 0, false},
      {"64 MiB without a length, the cap 1 MiB", endless, std::nullopt, 1024 * 1024, std::nullopt, false},
      {"the manifest's length over the cap", std::nullopt, size, size - 1, size, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(installed / "kavelo-desktop", "old program");
    service.offer({.archive = archive, .length = c.length, .reply = c.reply});
    auto conf = config();
    conf.max_unannounced_archive_bytes = c.cap;
    std::uint64_t received = 0;
    auto r = install(conf, &received);
    if (c.received) {
      EXPECT_EQ(received, *c.received);
    } else {
      EXPECT_LE(received, c.cap);
    }
    if (c.installs) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new program");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), fmt::format("the download is longer than {} bytes, {}", c.cap, capped));
      EXPECT_EQ(read_file(installed / "kavelo-desktop"), "old program");
    }
    EXPECT_EQ(beside(), std::vector<std::string>{"Kavelo"});
  }
}

// An answer whose head announces more than may be taken is refused at its head: not one byte of its body is
// written to the disk, whichever bound it passes (the cap for an archive the manifest gives no length, the
// manifest's own length, the bound of the legacy signature form). Its body comes in many small pieces, so that
// a download that went on would write some of them before a count of the bytes could stop it.
TEST_F(UpdaterServiceTest, AnAnnouncedLengthPastTheBoundIsRefusedBeforeAnyByteIsWritten) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  testing::Reply four_mib;
  for (int i = 0; i < 64; ++i) four_mib.pieces.push_back(std::string(64 * 1024, 'x'));
  const std::string archive = new_app();
  testing::Reply at_cap;
  at_cap.pieces = {archive.substr(0, archive.size() / 2), archive.substr(archive.size() / 2)};
  struct Case {
    const char* name;
    testing::UpdateServer::Offer offer;
    std::optional<std::uint64_t> cap, legacy_bound;  // none: as configured by default
    const char* refused;  // nullptr: installed
  } cases[] = {
      {"no length in the manifest, 4 MiB announced, the cap 1 MiB", {.archive = archive, .reply = four_mib}, kMiB,
       std::nullopt,
       "the download is longer than 1048576 bytes, the most an update archive may have when the update manifest "
       "gives no length"},
      {"1 MiB in the manifest, 4 MiB announced", {.archive = archive, .length = kMiB, .reply = four_mib},
       std::nullopt, std::nullopt,
       "the download is 4194304 bytes long, but the update manifest says 1048576"},
      {"legacy signature, 4 MiB announced, its bound 1 MiB",
       {.archive = archive, .signature = service.sign(archive, false), .reply = four_mib},
       std::nullopt, kMiB, "legacy form"},
      {"no length in the manifest, announced at the cap", {.archive = archive, .reply = at_cap}, archive.size(),
       std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_old_install();
    const auto before = snapshot(installed);
    service.offer(c.offer);
    auto conf = config();
    if (c.cap) conf.max_unannounced_archive_bytes = *c.cap;
    if (c.legacy_bound) conf.max_legacy_signed_bytes = *c.legacy_bound;
    const auto asked_before = archive_requests();
    std::uint64_t written = 0;
    auto r = install(conf, &written);
    EXPECT_EQ(archive_requests() - asked_before, 1u);
    if (installed_as_expected(r, c.refused, before)) {
      EXPECT_EQ(written, archive.size());
      EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new program");
    } else {
      EXPECT_EQ(written, 0u);
    }
    EXPECT_EQ(beside(), std::vector<std::string>{"Kavelo"});
  }
}

// The manifest is not signed; the trusted comment is. An archive the maker signed as another release (an old
// one with known faults) or for another platform is refused whatever the manifest offers it as, before it is
// fetched; so is one whose comment says no release, or was changed after signing. A comment that names no
// platform is taken for a program of this platform's format, checked before the installed folder is touched.
TEST_F(UpdaterServiceTest, AnArchiveIsInstalledOnlyAsTheReleaseItWasSignedAs) {
  const std::string app = new_app();
  const auto with_program = [](std::string program) {
    return make_tar_gz({ArchiveEntry::file("kavelo-desktop", std::move(program), 0755),
                        ArchiveEntry::file("resources/engine", "new engine")});
  };
  const std::string elf_app = with_program(elf_program(kElfX86_64)), mac_app = with_program(mach_o_program(kMachX86_64));
  std::string changed_comment = service.sign(app, true, "2.1.10");
  changed_comment.replace(changed_comment.find("kavelo 2.1.10 "), 14, "kavelo 9.9.9 ");
  struct Case {
    const char* name;
    std::string version;  // offered by the manifest
    std::string archive;
    std::string signature;
    const char* refused;  // nullptr: installed
    bool fetched;         // the archive was asked for
  } cases[] = {
      {"an old release offered as a new one", "9.9.9", app, service.sign(app, true, "2.1.10"),
       "the update archive was signed as release 2.1.10, not as the 9.9.9 that the update manifest offers", false},
      {"another platform's archive", "2.2.0", mac_app, service.sign(mac_app, true, "2.2.0", "darwin-x86_64"),
       "the update archive was signed for the platform darwin-x86_64, not for linux-x86_64", false},
      {"a comment that says no release", "2.2.0", app,
       service.key().sign(app, true, "timestamp:1765000000\tfile:kavelo-2.2.0-linux-x86_64.tar.gz\thashed"),
       "does not say which release it is", false},
      {"a comment changed after signing", "9.9.9", app, changed_comment,
       "the signature's trusted comment does not match its global signature", false},
      {"no platform named, another platform's program", "2.2.0", mac_app,
       service.key().sign(mac_app, true, "kavelo 2.2.0"),
       "the update archive's program is not built for linux-x86_64, and its signature names no platform", true},
      {"no platform named, a program of this platform", "2.2.0", elf_app, service.key().sign(elf_app, true, "kavelo 2.2.0"),
       nullptr, true},
      {"the same version, another build", "2.2.0+b2", elf_app, service.sign(elf_app, true, "2.2.0+b1"), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(installed / "kavelo-desktop", "old program");
    fs::permissions(installed / "kavelo-desktop", fs::perms::owner_all);
    const auto before = snapshot(installed);
    service.offer({.version = c.version, .archive = c.archive, .signature = c.signature});
    const auto asked_before = archive_requests();
    auto r = install(config());
    EXPECT_EQ(archive_requests() - asked_before, c.fetched ? 1u : 0u);
    if (installed_as_expected(r, c.refused, before)) {
      EXPECT_EQ(read_file(installed / "kavelo-desktop"), elf_program(kElfX86_64));
    }
    EXPECT_EQ(beside(), std::vector<std::string>{"Kavelo"});
  }
}

// A release signed by the minisign program with the trusted comment "kavelo <version> <platform>", as a release
// is to be signed, installs.
TEST_F(UpdaterServiceTest, AReleaseSignedByTheMinisignProgramInstalls) {
  ASSERT_EQ(std::system("command -v minisign >/dev/null"), 0) << "the minisign program is not installed";
  TempDir signing;
  const fs::path pub = signing.path() / "release.pub", sec = signing.path() / "release.key",
                 archive = signing.path() / "kavelo-2.2.0-linux-x86_64.tar.gz";
  write_file(archive, new_app());
  ASSERT_EQ(std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null && minisign -S -s '{}' -m '{}' -t "
                                    "'kavelo 2.2.0 linux-x86_64' >/dev/null",
                                    pub.string(), sec.string(), sec.string(), archive.string())
                            .c_str()),
            0);
  service.offer({.archive = new_app(), .signature = read_file(archive.string() + ".minisig")});
  auto conf = config();
  conf.pubkey = testing::base64_encode(read_file(pub));
  auto r = install(conf);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new program");
}

TEST_F(UpdaterServiceTest, InstallsASignedArchive) {
  service.offer({.archive = new_app()});
  auto r = install(config());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snapshot(installed), (std::map<std::string, std::string>{{"kavelo-desktop", "new program"},
                                                                     {"resources/", ""},
                                                                     {"resources/engine", "new engine"}}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"Kavelo"}) << "no staging or old folder is left behind";
}

// The archive being written is this program's alone: a program started while it downloads (a web view's
// helper, the engine) does not inherit a descriptor to it, whichever way it is started.
TEST_F(UpdaterServiceTest, TheArchiveIsNotHandedToAProgramStartedDuringTheDownload) {
  service.offer({.archive = new_app()});
  auto updater = Updater::build(config());
  ASSERT_TRUE(updater) << updater.error();
  auto found = rt.block_on(updater->check());
  ASSERT_TRUE(found && *found);
  std::vector<std::string> open_archives;  // each descriptor to the archive seen during the download, and its flag
  auto r = rt.block_on(updater->download_and_install(
      **found,
      [&](std::size_t, auto) {
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
          std::error_code ec;
          const auto target = fs::read_symlink(e.path(), ec);
          if (ec || target.filename() != "update.tar.gz") continue;
          const int flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
          open_archives.push_back(target.string() + ((flags & FD_CLOEXEC) ? ": close-on-exec" : ": inherited"));
        }
      },
      [] {}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(open_archives.empty());
  for (const auto& seen : open_archives) EXPECT_TRUE(seen.ends_with(": close-on-exec")) << seen;
}

// Download limits and archives that must not be installed: each leaves the installed folder as it was and
// nothing beside it.
TEST_F(UpdaterServiceTest, RefusalsLeaveTheInstalledFolderAsItWas) {
  const auto before = snapshot(installed);
  testing::Reply stalled;
  stalled.chunks = {"abc"};
  stalled.stall = true;
  testing::Reply to_http = testing::Reply::redirect(302, "http://127.0.0.1:1/update.tar.gz");
  struct Case {
    const char* name;
    testing::UpdateServer::Offer offer;
    std::function<void(Config&)> change;
    const char* error_part;
  } cases[] = {
      {"longer than the manifest says", {.archive = new_app(), .length = 10}, nullptr, "the update manifest says"},
      {"shorter than the manifest says", {.archive = new_app(), .length = 100000}, nullptr, "the update manifest says"},
      {"stalled", {.archive = new_app(), .reply = stalled}, [](Config& c) { c.archive_limits.no_data = 300ms; },
       "nothing received for 300 ms"},
      {"redirected to http", {.archive = new_app(), .reply = to_http}, nullptr, "only https is allowed"},
      {"no program inside",
       {.archive = make_tar_gz({ArchiveEntry::file("other", "x", 0755)})}, nullptr, "holds no program named kavelo-desktop"},
      {"program not executable",
       {.archive = make_tar_gz({ArchiveEntry::file("kavelo-desktop", "x", 0644)})}, nullptr, "holds no program"},
      {"unsafe entry",
       {.archive = make_tar_gz({ArchiveEntry::file("kavelo-desktop", "x", 0755), ArchiveEntry::file("../x", "x")})},
       nullptr, "\"..\""},
  };
  for (const auto& c : cases) {
    service.offer(c.offer);
    auto conf = config();
    if (c.change) c.change(conf);
    auto r = install(conf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(snapshot(installed), before) << c.name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Kavelo"}) << c.name;
  }
}

}  // namespace
}  // namespace kavelo::updater
