/*
 * Self-update for the application: it fetches a JSON manifest from https endpoints, takes the
 * entry for this platform, and when the offered version is newer downloads a tar.gz archive while
 * checking a minisign Ed25519 signature over it. The archive is unpacked into a private folder
 * beside the installed one, with checks that no entry escapes that folder, and the two folders are
 * then swapped by renaming. Versions are major.minor.patch with optional pre-release and build
 * parts and are ordered by their numbers and pre-release parts. The signature's key, its trusted
 * comment and the release and platform named there are checked before any byte is fetched; the
 * data signature is checked after the download and before unpacking. Restart helpers re-execute
 * the running program with its own arguments.
 */
#include "platform/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>

#include "platform/archive_names.hpp"
#include "platform/http/client.hpp"
#include "platform/http/tls.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace kavelo::updater {
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ versions

bool all_digits(std::string_view s) {
  // Empty text is not all digits, so callers reject empty parts with the same test.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // Leading zeros are refused ("01") but "0" itself is allowed; from_chars fails on values above
  // 2^64-1, which also gives nullopt.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_identifier(std::string_view s) {
  // Never empty, so an empty dot-separated part such as the middle of "alpha..1" is refused.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "a..b" gives "a", "", "b" and "" gives one empty piece, so they reach the
// callers' checks. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// ------------------------------------------------------------------ OpenSSL helpers

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool ed25519_verify(const MinisignKey& key, const unsigned char* sig, std::string_view message) {
  // The 32 raw key bytes become an OpenSSL key; Ed25519 is verified one-shot, with no digest named
  // at Init.
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Ed25519 signatures are 64 bytes; only a return of 1 counts as a match.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Incremental BLAKE2b-512, for prehashed signatures.
class Blake2b {
 public:
  Blake2b() : ctx_(EVP_MD_CTX_new()) {
    // On any setup failure ctx_ is emptied, and update and finish then report failure, so the
    // fault surfaces at first use.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_blake2b512(), nullptr) != 1) ctx_.reset();
  }
  bool update(std::string_view data) {
    return ctx_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  std::optional<std::string> finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return std::nullopt;
    // n is 64 for BLAKE2b-512.
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  MdCtx ctx_;
};

template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& to, std::string_view from) {
  // Copies exactly N bytes; each caller first checks that the decoded text is long enough to hold
  // them.
  std::copy_n(reinterpret_cast<const unsigned char*>(from.data()), N, to.begin());
}

// The first `count` lines of a signature file, read as the minisign program reads them: "\n" ends a line and
// one "\r" before it is dropped, so a file saved with CRLF line ends still verifies, and nothing after the
// last line the format has is read (an editor's blank line at the end, say). Fewer lines: nullopt.
std::optional<std::vector<std::string_view>> leading_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> lines;
  // Reading stops once count lines are taken, so the rest is never examined; a last line without
  // "\n" still counts.
  while (lines.size() < count && !text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a "\n" the line runs to the end, and the whole rest is consumed.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  if (lines.size() < count) return std::nullopt;
  return lines;
}

// The prefixes the first and third signature lines must begin with.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

std::expected<void, std::string> check_signed_by(const MinisignKey& key, const MinisignSignature& sig) {
  // Comparing key ids first tells a signature by another key apart from one that does not match.
  if (sig.key_id != key.key_id)
    return std::unexpected(fmt::format("the signature was made with another key (key id {}, expected {})",
                                       key_id_text(sig.key_id), key_id_text(key.key_id)));
  return {};
}

std::expected<void, std::string> check_global(const MinisignKey& key, const MinisignSignature& sig) {
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, which ties the comment to this data signature.
  std::string covered(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  covered += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), covered))
    return std::unexpected(std::string("the signature's trusted comment does not match its global signature"));
  return {};
}

std::expected<void, std::string> check_data_signature(const MinisignKey& key, const MinisignSignature& sig,
                                                      std::string_view signed_bytes) {
  // signed_bytes is the BLAKE2b-512 digest for prehashed signatures and the data itself otherwise;
  // the global check runs only once the data matches.
  if (!ed25519_verify(key, sig.signature.data(), signed_bytes))
    return std::unexpected(std::string("the signature does not match the update archive"));
  return check_global(key, sig);
}

// ------------------------------------------------------------------ files

std::string errno_text(int e) { return os_error_text(e); }

std::expected<fs::path, std::string> make_private_folder(const fs::path& parent, std::string_view stem) {
  // A hidden name beside the target: parent "/opt" and stem "app.update" give
  // "/opt/.app.update.XXXXXX", whose Xs mkdtemp replaces in place while creating the folder with
  // owner-only access.
  std::string pattern = (parent / fmt::format(".{}.XXXXXX", stem)).string();
  if (!::mkdtemp(pattern.data()))
    return std::unexpected(fmt::format("could not create a folder in {}: {}", parent.string(), errno_text(errno)));
  return fs::path(pattern);
}

// Before anything is written at `rel` (a path from archive_relative_path) below `root` (a real path): the
// place must lie below `root` as written, every folder on its way that exists already must be a folder,
// not a link, and the place itself must not be a link. Then what is written lands below `root`, whatever
// links the archive made before.
std::expected<void, std::string> check_landing(const fs::path& root, const std::string& rel, std::string_view name) {
  const fs::path relative(rel);
  // The components of root must be a full prefix of the normalized path, with at least one more
  // after them: root "/r" and rel "a/../.." normalize to "/", which fails.
  const fs::path whole = (root / relative).lexically_normal();
  const auto [root_end, below] = std::mismatch(root.begin(), root.end(), whole.begin(), whole.end());
  if (relative.is_absolute() || root_end != root.end() || below == whole.end())
    return std::unexpected(fmt::format("the update archive holds an entry that would land outside its folder: {}", name));
  fs::path at = root;
  for (auto part = relative.begin(); part != relative.end(); ++part) {
    at /= *part;
    struct stat st {};
    // Once one part does not exist, none below it can, so nothing further needs checking.
    if (::lstat(at.c_str(), &st) != 0) return {};  // nothing there yet: created as a folder or the entry
    const bool last = std::next(part) == relative.end();
    // Any existing link on the way is refused, and so is an existing non-folder in the middle; the
    // last part may be an existing regular file, which will be written over.
    if (S_ISLNK(st.st_mode) || (!last && !S_ISDIR(st.st_mode)))
      return std::unexpected(fmt::format("the update archive holds an entry that would be written through a link: {}",
                                         name));
  }
  return {};
}

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_error(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return fmt::format("{}: {}", what, text ? text : "unknown archive error");
}

std::optional<std::uint64_t> plain_decimal(const std::optional<std::string>& value) {
  // Values with a sign, spaces or more than 64 bits give nullopt, which the download treats as no
  // announced length.
  if (!value || !all_digits(*value)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return v;
}

// Every request of the facility stays on https, through redirects too, and within its limits.
http::Client make_client(const Config& config, const RequestLimits& limits) {
  http::ClientOptions options;
  // The configured whole-request timeout takes the place of the limit's own; no_data bounds the
  // wait between reads.
  options.timeout = config.timeout.value_or(limits.whole);
  options.read_timeout = limits.no_data;
  options.follow_redirects = true;
  options.https_only = true;
  options.tls = config.tls;
  return http::Client(std::move(options));
}

}  // namespace

// ------------------------------------------------------------------ versions

std::expected<Version, std::string> parse_version(std::string_view text) {
  // Every refusal carries the whole text given, not the part that failed.
  const auto bad = [&] { return std::unexpected(fmt::format("invalid version \"{}\"", text)); };
  std::string_view rest = text;
  // Build metadata after '+' is checked and then dropped, taking no part in ordering; it is split
  // off first so a '-' inside it is not taken as a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split(rest.substr(plus + 1), '.'))
      if (!is_identifier(id)) return bad();
    rest = rest.substr(0, plus);
  }
  Version v;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      // All-digit pre-release parts may not have leading zeros or exceed 64 bits, while mixed
      // parts such as "0a" are kept; "1.2.3-rc.1+b.5" gives 1, 2, 3 with parts "rc" and "1".
      if (!is_identifier(id) || (all_digits(id) && !numeric_part(id))) return bad();
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release ranks below its release.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      auto nx = numeric_part(x), ny = numeric_part(y);
      // Parts from parse_version hold no leading zeros, so both convert, and they compare as
      // numbers: "2" ranks below "10".
      if (*nx != *ny) return *nx < *ny ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (x != y) {
      // Mixed parts compare bytewise in ASCII order, so "Beta" ranks below "alpha".
      return x < y ? -1 : 1;
    }
  }
  // With every shared part equal the longer list ranks higher: 1.0.0-alpha is below 1.0.0-alpha.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// ------------------------------------------------------------------ minisign

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto bad = [] { return std::unexpected(std::string("invalid Base64 text")); };
  // Only padded text in whole groups of four characters is taken.
  if (text.empty() || text.size() % 4 != 0) return bad();
  std::size_t padding = 0;
  if (text.ends_with("==")) padding = 2;
  else if (text.ends_with('=')) padding = 1;
  // Every character before the padding must be in the alphabet, which also refuses '=' in the
  // middle, white space and line ends.
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (alphabet.find(text[i]) == std::string_view::npos) return bad();
  // EVP_DecodeBlock writes three bytes per group, padding included, so its count must equal the
  // full size; a group ending in one '=' gives 3 bytes, cut to 2 by the resize.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return bad();
  out.resize(out.size() - padding);
  return out;
}

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
  std::string out;
  // The eight bytes are printed from the last to the first, two uppercase hex digits each, 16
  // characters in all.
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<MinisignKey, std::string> parse_public_key(std::string_view file_text) {
  const auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("invalid minisign public key: {}", why));
  };
  // The minisign program takes a first line of up to 1,023 bytes with its line end and does not look at it
  // (a longer one spills into the key line, which then fails); it reads the key line up to its first CR or
  // LF (or NUL) and nothing after it.
  constexpr std::size_t kCommentLineBytes = 1023;
  const auto comment_end = file_text.find('\n');
  if (comment_end == std::string_view::npos) return bad("expected a comment line and a key line");
  // comment_end + 1 counts the line with its "\n", so a first line of 1,023 bytes in all is the
  // longest taken.
  if (comment_end + 1 > kCommentLineBytes) return bad("the comment line is too long");
  std::string_view key_line = file_text.substr(comment_end + 1);
  // The explicit length of 3 keeps the NUL in the set, which a plain C string would end at.
  key_line = key_line.substr(0, key_line.find_first_of(std::string_view("\r\n\0", 3)));
  auto raw = base64_decode(key_line);
  if (!raw) return bad(raw.error());
  // 42 bytes: two algorithm bytes, eight key-id bytes, then the 32-byte Ed25519 key.
  if (raw->size() != 42) return bad("the key line does not hold 42 bytes");
  if (raw->substr(0, 2) != "Ed") return bad("the key is not an Ed25519 key");
  MinisignKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignKey, std::string> parse_public_key_base64(std::string_view base64) {
  // The configured key is a whole key file, comment line included, encoded in Base64 once more.
  auto text = base64_decode(base64);
  if (!text) return std::unexpected(fmt::format("invalid minisign public key: {}", text.error()));
  return parse_public_key(*text);
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view file_text) {
  const auto bad = [](std::string_view why) {
    return std::unexpected(fmt::format("invalid minisign signature: {}", why));
  };
  // Untrusted comment, signature line, trusted comment, global signature, in this order.
  const auto read = leading_lines(file_text, 4);
  if (!read) return bad("expected four lines");
  const auto& lines = *read;
  if (!lines[0].starts_with(kUntrusted)) return bad("the first line is not an untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return bad("the third line is not a trusted comment");
  auto raw = base64_decode(lines[1]);
  if (!raw) return bad(raw.error());
  // 74 bytes: two algorithm bytes, eight key-id bytes and the 64-byte signature.
  if (raw->size() != 74) return bad("the signature line does not hold 74 bytes");
  MinisignSignature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // "ED" marks the prehashed form, where the BLAKE2b-512 digest of the data is signed; "Ed" the
  // legacy form over the data itself.
  if (alg == "ED") sig.prehashed = true;
  else if (alg != "Ed") return bad("unknown signature algorithm");
  copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
  // Kept without its prefix, exactly as check_global feeds it to the global signature.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return bad(global.error());
  if (global->size() != 64) return bad("the global signature does not hold 64 bytes");
  copy_bytes(sig.global_signature, *global);
  return sig;
}

std::expected<SignedRelease, std::string> parse_release_comment(std::string_view trusted_comment) {
  // Split on single spaces, so two spaces in a row give an empty word and a refusal. "kavelo 1.2.0
  // linux-x86_64" gives version "1.2.0" and platform "linux-x86_64"; with two words no platform is
  // named, and the installer later reads the program's file header instead.
  const auto words = split(trusted_comment, ' ');
  if (words.size() < 2 || words.size() > 3 || words[0] != "kavelo" || !parse_version(words[1]) ||
      (words.size() == 3 && words[2].empty()))
    return std::unexpected(std::string("the update archive's signature does not say which release it is: its "
                                       "trusted comment must be \"kavelo <version> <platform>\""));
  SignedRelease release{std::string(words[1]), std::nullopt};
  if (words.size() == 3) release.target = std::string(words[2]);
  return release;
}

namespace {

// A minisign signature checked over data that arrives in pieces. The prehashed form hashes each piece as it
// comes, so any length is checked in constant memory; the legacy form signs the data itself, which
// Ed25519 needs whole, so its pieces are kept, and data longer than the bound is refused as soon as that
// is known.
class SignatureCheck {
 public:
  SignatureCheck(const MinisignKey& key, const MinisignSignature& sig, std::uint64_t max_legacy_bytes)
      : key_(key), sig_(sig), max_legacy_(max_legacy_bytes) {}

  // Refuses, before anything is read, data of this announced length that the check could not take.
  std::expected<void, std::string> expect_length(std::uint64_t length) const {
    // Prehashed checks take any length; the legacy form only up to max_legacy_.
    if (sig_.prehashed || length <= max_legacy_) return {};
    return std::unexpected(legacy_too_large());
  }

  std::expected<void, std::string> update(std::string_view piece) {
    if (sig_.prehashed) {
      if (!hash_.update(piece)) return std::unexpected(std::string("BLAKE2b-512 is not available"));
      return {};
    }
    // Written as a subtraction so nothing can overflow: every append is checked, so data_.size()
    // never exceeds max_legacy_. verify passes the type's maximum, so there the bound only fails
    // on impossible sizes.
    if (piece.size() > max_legacy_ - data_.size()) return std::unexpected(legacy_too_large());
    data_.append(piece);
    return {};
  }

  std::expected<void, std::string> finish() {
    // The key is checked again here, since verify reaches finish without an earlier check.
    if (auto ok = check_signed_by(key_, sig_); !ok) return ok;
    if (!sig_.prehashed) return check_data_signature(key_, sig_, data_);
    auto digest = hash_.finish();
    if (!digest) return std::unexpected(std::string("BLAKE2b-512 is not available"));
    return check_data_signature(key_, sig_, *digest);
  }

 private:
  std::string legacy_too_large() const {
    return fmt::format("the update archive is signed in minisign's legacy form, which is checked only for archives "
                       "of up to {} bytes; this one is larger",
                       max_legacy_);
  }

  // References, not copies: key and signature must outlive the check, and every caller keeps them
  // alive for its whole use.
  const MinisignKey& key_;
  const MinisignSignature& sig_;
  std::uint64_t max_legacy_;
  // Built for every check, but fed only in the prehashed form.
  Blake2b hash_;
  std::string data_;
};

}  // namespace

std::expected<void, std::string> verify(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  // With the largest bound, legacy data in memory is never refused for its size.
  SignatureCheck check(key, sig, std::numeric_limits<std::uint64_t>::max());
  if (auto ok = check.update(data); !ok) return ok;
  return check.finish();
}

std::expected<void, std::string> verify_file(const MinisignKey& key, const MinisignSignature& sig,
                                             const fs::path& file, std::uint64_t max_legacy_bytes) {
  // A signature by another key is reported before the file is even opened.
  if (auto ok = check_signed_by(key, sig); !ok) return ok;
  SignatureCheck check(key, sig, max_legacy_bytes);
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected(fmt::format("could not read {}: {}", file.string(), ec.message()));
  // A legacy signature needs the whole file in memory: one larger than the bound is refused unread.
  if (auto ok = check.expect_length(size); !ok) return ok;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("could not read {}", file.string()));
  std::vector<char> buffer(1 << 16);
  // Each read passes on gcount, so the short last block before end of file is included; the loop
  // ends once that read leaves the stream failed.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (auto ok = check.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()))); !ok) return ok;
  }
  // bad() marks a read error, unlike the failbit that plain end of file sets.
  if (in.bad()) return std::unexpected(fmt::format("could not read {}", file.string()));
  return check.finish();
}

// ------------------------------------------------------------------ archives

std::expected<void, std::string> unpack_archive(const fs::path& archive_path, const fs::path& into) {
  std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(std::string("could not start unpacking the update archive"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // The checks below refuse unsafe entries with a clear text; libarchive's own guards stay on behind them
  // (no writing through a link, no ".."). Entries are written at absolute paths below the target folder's
  // real path, which holds no link that the guard would refuse. Owners and special bits are never restored.
  std::error_code ec;
  // A real path without links, so the absolute names set below pass libarchive's link guard.
  const fs::path root = fs::canonical(into, ec);
  if (ec) return std::unexpected(fmt::format("could not unpack into {}: {}", into.string(), ec.message()));
  // Only modification times are restored from the archive's metadata; the other two flags keep
  // libarchive's guards on.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(archive_error(in.get(), "could not open the update archive"));
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected(archive_error(in.get(), "could not read the update archive"));
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    // An empty result stands for the archive's root folder, handled further down.
    const auto rel = archive_relative_path(name);
    if (!rel)
      return std::unexpected(fmt::format("the update archive holds a path that may lead outside its folder "
                                         "(absolute, with an empty part or with \"..\"): {}",
                                         name));
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);  // a hard link's entry may carry no file type
    if (hardlink) {
      const auto target = archive_relative_path(hardlink);
      // A hard link to the root folder itself (empty target) is refused along with paths that
      // leave it.
      if (!target || target->empty())
        return std::unexpected(fmt::format("the update archive holds a link pointing outside: {}", name));
      // Linked to what was unpacked before it, reached through folders only: a file of the update.
      const fs::path linked = root / *target;
      struct stat st {};
      // The target must already exist below root as a regular file, so a hard link can only
      // duplicate a file unpacked before it.
      if (::lstat(linked.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(
            fmt::format("the update archive holds a hard link to something that is not a file in it: {}", name));
      // No link may lie on the way to the target, so the file examined above is the one that gets
      // linked.
      if (auto ok = check_landing(root, *target, name); !ok) return ok;
      // Absolute, so libarchive links to exactly the path checked.
      archive_entry_set_hardlink(entry, linked.c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // The link's target text must pass archive_link_target_allowed; an entry with no target is
      // refused.
      if (!target || !archive_link_target_allowed(target))
        return std::unexpected(fmt::format("the update archive holds a link pointing outside: {}", name));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(fmt::format("the update archive holds an entry of an unsupported kind: {}", name));
    }
    if (rel->empty()) {
      if (type == AE_IFDIR && !hardlink) continue;  // the root folder itself
      return std::unexpected(fmt::format("the update archive holds an entry in place of its folder: {}", name));
    }
    if (auto ok = check_landing(root, *rel, name); !ok) return ok;
    // Written at an absolute path below the real root, never at the name the archive gives.
    archive_entry_set_pathname(entry, (root / *rel).c_str());
    // Only permission bits are kept, so 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(archive_error(out.get(), fmt::format("could not unpack {}", name)));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      // Each block comes with its offset, which is handed on so gaps in sparse entries stay gaps.
      const int rd = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rd == ARCHIVE_EOF) break;
      if (rd != ARCHIVE_OK) return std::unexpected(archive_error(in.get(), "could not read the update archive"));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return std::unexpected(archive_error(out.get(), fmt::format("could not unpack {}", name)));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(archive_error(out.get(), fmt::format("could not unpack {}", name)));
  }
  // Closing the writer can still fail after every entry was written, and that is reported too.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(archive_error(out.get(), "could not finish unpacking the update archive"));
  return {};
}

std::expected<void, std::string> check_program_platform(const fs::path& program, std::string_view target) {
  // "linux-x86_64" gives os "linux" and arch "x86_64"; with no dash arch is empty and no machine
  // number matches.
  const auto dash = target.find('-');
  const std::string_view os = target.substr(0, dash);
  const std::string_view arch = dash == std::string_view::npos ? std::string_view() : target.substr(dash + 1);
  // The machine numbers of the two file formats: ELF's e_machine, Mach-O's cputype (64-bit ABI flag included).
  const int elf_machine = arch == "x86_64" ? 62 : arch == "aarch64" ? 183 : -1;
  // An unknown architecture gets -1, which number never returns, so it never matches.
  const std::int64_t mach_cpu = arch == "x86_64" ? 0x01000007 : arch == "aarch64" ? 0x0100000c : -1;
  // The start of the file: an ELF or thin Mach-O header, or a universal file's list of up to 200 architectures.
  unsigned char head[4096] = {};
  std::size_t got = 0;
  // "e" opens with close-on-exec. An unreadable file leaves got at 0, so every number is -2 and
  // nothing fits.
  if (std::FILE* file = std::fopen(program.c_str(), "rbe")) {
    got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
  }
  // Reads size bytes at offset at in the given byte order; -2 marks bytes beyond what was read,
  // distinct from the -1 of an unknown architecture.
  const auto number = [&](std::size_t at, std::size_t size, bool big_endian) -> std::int64_t {
    if (at + size > got) return -2;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t{head[at + i]} << 8 * (big_endian ? size - 1 - i : i);
    return static_cast<std::int64_t>(v);
  };
  bool fits = false;
  // The ELF magic, class 2 for 64-bit and data 1 for little-endian; e_machine is then read at
  // offset 18.
  if (os == "linux" && number(0, 4, true) == 0x7f454c46 && head[4] == 2 && head[5] == 1) {
    fits = number(18, 2, false) == elf_machine;  // 64-bit, little-endian ELF
  } else if (os == "darwin" && number(0, 4, false) == 0xfeedfacf) {
    fits = number(4, 4, false) == mach_cpu;  // 64-bit Mach-O
  } else if (os == "darwin" && number(0, 4, true) == 0xcafebabe) {
    // The count is read big-endian and the cputype starts each 20-byte entry at 8 + i * 20. At
    // most 200 entries keep every read in the buffer: the last starts at 3,988 and ends at 3,992,
    // below 4,096.
    const std::int64_t count = number(4, 4, true);  // universal: one 20-byte entry per architecture
    for (std::int64_t i = 0; i < count && i < 200 && !fits; ++i)
      fits = number(8 + static_cast<std::size_t>(i) * 20, 4, true) == mach_cpu;
  }
  if (fits) return {};
  return std::unexpected(fmt::format("the update archive's program is not built for {}, and its signature names "
                                     "no platform",
                                     target));
}

std::expected<void, std::string> swap_folders(const fs::path& installed, const fs::path& fresh) {
  // Renaming onto an empty folder replaces it, so the private folder made here is the old one's new name.
  auto aside = make_private_folder(installed.parent_path(), installed.filename().string() + ".old");
  if (!aside) return std::unexpected(aside.error());
  if (::rename(installed.c_str(), aside->c_str()) != 0) {
    const int e = errno;
    ::rmdir(aside->c_str());
    return std::unexpected(fmt::format("could not move the installed application aside: {}", errno_text(e)));
  }
  if (::rename(fresh.c_str(), installed.c_str()) != 0) {
    const int e = errno;
    // The old folder is moved back; if that fails too, the text names where it now lies.
    if (::rename(aside->c_str(), installed.c_str()) != 0)
      return std::unexpected(fmt::format("could not put the new application in place ({}), and the old one stays "
                                         "at {}: {}",
                                         errno_text(e), aside->string(), errno_text(errno)));
    return std::unexpected(fmt::format("could not put the new application in place: {}", errno_text(e)));
  }
  std::error_code ignored;
  // The new folder is already in place, so a failure to remove the old copy is ignored.
  fs::remove_all(*aside, ignored);
  return {};
}

// ------------------------------------------------------------------ the update client

std::string Config::default_target() {
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
  // The os and build_arch() joined by a dash, the form check_program_platform splits at its first
  // dash.
  return fmt::format("{}-{}", os, build_arch());
}

std::expected<Release, std::string> parse_manifest(std::string_view body, std::string_view target) {
  using nlohmann::json;
  const auto bad = [](std::string_view why) { return std::unexpected(fmt::format("invalid update manifest: {}", why)); };
  // Parsing without exceptions: malformed text gives a discarded value, refused below.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  Release release;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return bad("\"version\" is missing or not a string");
  release.version = version->get<std::string>();
  if (auto v = parse_version(release.version); !v) return bad(v.error());
  // "notes" is optional, and null counts as absent.
  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return bad("\"notes\" is not a string");
    release.notes = notes->get<std::string>();
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return bad("\"platforms\" is missing or not an object");
  // The expected shape is {"version": ..., "notes": ..., "platforms": {"<target>": {"url": ...,
  // "signature": ..., "length": ...}}}; only the entry for this target is read.
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end())
    return std::unexpected(fmt::format("the update manifest offers nothing for the platform {}", target));
  if (!entry->is_object()) return bad(fmt::format("the entry for {} is not an object", target));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string()) return bad("\"url\" is missing or not a string");
  if (signature == entry->end() || !signature->is_string()) return bad("\"signature\" is missing or not a string");
  release.url = url->get<std::string>();
  // The signature field is Base64 of the whole signature file text, parsed later by
  // parse_signature.
  auto sig_text = base64_decode(signature->get<std::string>());
  if (!sig_text) return bad(fmt::format("\"signature\": {}", sig_text.error()));
  release.signature = std::move(*sig_text);
  if (auto length = entry->find("length"); length != entry->end()) {
    // Only unsigned JSON integers are taken, so negative or fractional lengths are refused.
    if (!length->is_number_unsigned()) return bad("\"length\" is not a whole number of bytes");
    release.length = length->get<std::uint64_t>();
  }
  return release;
}

std::expected<void, std::string> Updater::check_endpoints(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return std::unexpected(std::string("no updater endpoint is configured"));
  // Each endpoint must parse and use https; the first that does not stops the check.
  for (const auto& endpoint : endpoints) {
    auto url = parse_url(endpoint);
    if (!url) return std::unexpected(fmt::format("invalid updater endpoint \"{}\": {}", endpoint, url.error()));
    if (url->scheme() != "https") return std::unexpected(std::string(kHttpsOnlyText));
  }
  return {};
}

std::expected<Updater, std::string> Updater::build(Config config) {
  // Endpoints, key and current version are all checked here, so later code can take their parsed
  // values for granted.
  if (auto ok = check_endpoints(config.endpoints); !ok) return std::unexpected(ok.error());
  auto key = parse_public_key_base64(config.pubkey);
  if (!key) return std::unexpected(key.error());
  auto current = parse_version(config.current_version);
  if (!current) return std::unexpected(current.error());
  return Updater(std::move(config), *key);
}

Task<std::expected<std::optional<Release>, std::string>> Updater::check() const {
  const http::Client client = make_client(config_, config_.manifest_limits);
  std::string last_error;
  // Endpoints are tried in order; a transport error or a failed status moves on to the next and
  // keeps its text.
  for (const auto& endpoint : config_.endpoints) {
    auto answer =
        co_await client.send(http::Request::get(endpoint).header("Accept", "application/json"), kMaxManifestBytes);
    if (!answer) {
      last_error = fmt::format("could not fetch the update manifest: {}", answer.error());
      continue;
    }
    // No content: the service has nothing for this version.
    if (answer->status == 204) co_return std::optional<Release>{};
    if (!answer->ok()) {
      last_error = fmt::format("the update manifest request failed with status: {}", answer->status);
      continue;
    }
    auto release = parse_manifest(answer->body, config_.target);
    // A manifest that arrived but does not parse ends the search at once, without trying the other
    // endpoints.
    if (!release) co_return std::unexpected(release.error());
    // The offered version parsed in parse_manifest and the current one in build, so both results
    // hold values.
    const auto offered = parse_version(release->version);
    const auto current = parse_version(config_.current_version);
    // An equal or older version offers nothing.
    if (compare_versions(*offered, *current) <= 0) co_return std::optional<Release>{};
    co_return std::optional<Release>(std::move(*release));
  }
  // Reached only when every endpoint failed; build refuses an empty list, so last_error holds the
  // last failure.
  co_return std::unexpected(last_error);
}

Task<std::expected<void, std::string>> Updater::download_and_install(const Release& release, ChunkCallback on_chunk,
                                                                     DownloadedCallback on_downloaded) const {
  // Everything that can fail is checked before the installed folder is touched.
  auto sig = parse_signature(release.signature);
  if (!sig) co_return std::unexpected(sig.error());
  // The key id is known from the manifest: another key's signature can never verify, so nothing is fetched.
  if (auto ok = check_signed_by(key_, *sig); !ok) co_return std::unexpected(ok.error());
  // So is the trusted comment, with the global signature over it: an archive the maker signed as another
  // release (an old one with known faults, or another platform's) is refused before it is fetched, whatever
  // the unsigned manifest offers it as.
  if (auto ok = check_global(key_, *sig); !ok) co_return std::unexpected(ok.error());
  // The comment was just matched against its global signature, so what it names comes from the key
  // holder.
  const auto signed_as = parse_release_comment(sig->trusted_comment);
  if (!signed_as) co_return std::unexpected(signed_as.error());
  const auto offered = parse_version(release.version);
  if (!offered) co_return std::unexpected(offered.error());
  // parse_release_comment accepted the version, so it parses; build metadata plays no part, so
  // "1.2.0+a" equals "1.2.0".
  if (compare_versions(*parse_version(signed_as->version), *offered) != 0)
    co_return std::unexpected(fmt::format("the update archive was signed as release {}, not as the {} that the "
                                          "update manifest offers",
                                          signed_as->version, release.version));
  // A signature without a platform makes no claim here; the program's file header is examined
  // after unpacking.
  if (signed_as->target && *signed_as->target != config_.target)
    co_return std::unexpected(fmt::format("the update archive was signed for the platform {}, not for {}",
                                          *signed_as->target, config_.target));
  // The signature is fed piece by piece as the download arrives.
  SignatureCheck signature(key_, *sig, config_.max_legacy_signed_bytes);
  // With a length in the manifest, a legacy-signed archive that is too large is refused before
  // connecting.
  if (release.length)
    if (auto ok = signature.expect_length(*release.length); !ok) co_return std::unexpected(ok.error());
  const fs::path installed = config_.program.parent_path();
  // Beside the installed folder, on the same file system, so the final rename can move its
  // contents into place.
  auto work = make_private_folder(installed.parent_path(), installed.filename().string() + ".update");
  if (!work) co_return std::unexpected(work.error());
  // Removes the work folder on every exit, success included, when the new folder has already been
  // renamed out of it.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{*work};

  const fs::path archive_path = *work / "update.tar.gz";
  // "wbe" creates the file for writing with close-on-exec.
  std::FILE* file = std::fopen(archive_path.c_str(), "wbe");
  if (!file) co_return std::unexpected(fmt::format("could not create {}: {}", archive_path.string(), errno_text(errno)));
  // owned closes the file on early exits; the callbacks write through the raw pointer meanwhile.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(file, &std::fclose);

  const http::Client client = make_client(config_, config_.archive_limits);
  // Without a length from the manifest, the answer's own length or its bytes meet the stated cap.
  const std::uint64_t most = release.length.value_or(config_.max_unannounced_archive_bytes);
  const auto too_long = [&] {
    return release.length
               ? fmt::format("the download is longer than the {} bytes the update manifest says", most)
               : fmt::format("the download is longer than {} bytes, the most an update archive may have when the "
                             "update manifest gives no length",
                             most);
  };

  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  std::string failure;
  auto status = co_await client.stream(
      http::Request::get(release.url),
      [&](const http::Response& head) {
        // A failed status stops the stream with failure left empty; the status itself is reported
        // after the stream.
        if (!head.ok()) return false;
        total = plain_decimal(head.header("content-length"));
        // An announced length that differs from the manifest's is refused before any body byte.
        if (total && release.length && *total != *release.length) {
          failure = fmt::format("the download is {} bytes long, but the update manifest says {}", *total,
                                *release.length);
          return false;
        }
        if (total && *total > most) {
          failure = too_long();
          return false;
        }
        // A legacy signature over an announced length above its bound is refused before reading.
        if (total)
          if (auto ok = signature.expect_length(*total); !ok) {
            failure = ok.error();
            return false;
          }
        return true;
      },
      [&](std::string_view piece) {
        // Counted before the checks, so an answer without a length, or longer than it said, is cut
        // off at the cap.
        received += piece.size();
        if (received > most) {
          failure = too_long();
          return false;
        }
        // Every piece goes through the signature check before it is written.
        if (auto ok = signature.update(piece); !ok) {
          failure = ok.error();
          return false;
        }
        if (std::fwrite(piece.data(), 1, piece.size(), file) != piece.size()) {
          failure = fmt::format("could not write {}: {}", archive_path.string(), errno_text(errno));
          return false;
        }
        // total stays nullopt when the answer gave no usable length.
        on_chunk(piece.size(), total);
        return true;
      });
  if (!status) co_return std::unexpected(status.error());
  // The status after redirects; a stream refused at its head for a failed status ends here.
  if (*status < 200 || *status > 299)
    co_return std::unexpected(fmt::format("Download request failed with status: {}", *status));
  // A callback refusal leaves its reason in failure.
  if (!failure.empty()) co_return std::unexpected(failure);
  // Flushing here reveals write errors that buffered fwrite calls did not.
  if (std::fflush(file) != 0 || std::ferror(file))
    co_return std::unexpected(fmt::format("could not write {}: {}", archive_path.string(), errno_text(errno)));
  // Closed before the archive is read back for unpacking.
  owned.reset();
  // A download that ended early is refused: 900 of 1,000 announced bytes fails here.
  if (release.length && received != *release.length)
    co_return std::unexpected(
        fmt::format("the download ended after {} of the {} bytes the update manifest says", received, *release.length));
  // Called once every byte is on disk, before the signature itself is checked.
  on_downloaded();

  // The data signature over the whole download is checked before anything is unpacked.
  if (auto ok = signature.finish(); !ok) co_return std::unexpected(ok.error());
  const fs::path fresh = *work / "app";
  std::error_code ec;
  fs::create_directory(fresh, ec);
  if (ec) co_return std::unexpected(fmt::format("could not create {}: {}", fresh.string(), ec.message()));
  if (auto ok = unpack_archive(archive_path, fresh); !ok) co_return std::unexpected(ok.error());
  const fs::path program = fresh / config_.program.filename();
  struct stat st {};
  // The program must exist as a regular file the owner may execute.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    co_return std::unexpected(
        fmt::format("the update archive holds no program named {}", config_.program.filename().string()));
  // Only when the signature names no platform is the program's file header examined.
  if (!signed_as->target)
    if (auto ok = check_program_platform(program, config_.target); !ok) co_return std::unexpected(ok.error());
  // The new folder is reached as the old one was.
  if (::stat(installed.c_str(), &st) == 0) ::chmod(fresh.c_str(), st.st_mode & 07777);
  // The last step that touches the installed folder; every check above has passed by now.
  co_return swap_folders(installed, fresh);
}

// ------------------------------------------------------------------ restart

const fs::path& running_program() {
  // Worked out once, on the first call, and kept; an empty path when the link cannot be read.
  static const fs::path path = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return path;
}

void exec_running_program() {
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string a;
    while (std::getline(in, a, '\0')) args.push_back(a);
  }
  std::string program = running_program().string();
  // With no known program path nothing is started and the caller carries on.
  if (program.empty()) return;
  std::vector<char*> argv{program.data()};
  // argv[0] becomes the resolved program path; the other arguments are passed on as they were.
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  // The start after is given the environment this one was started with, not what it set for its web views.
  std::vector<std::string> env = child_environment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
}

}  // namespace kavelo::updater
