/*
 * Gives a test a folder of its own that mkdtemp creates and the destructor deletes, plus
 * whole-file read and write helpers that work in binary mode.
 */
#include "support/temp_dir.hpp"

#include "platform/env.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kavelo::testing {

TempDir::TempDir() {
  // The folder the process was started with, not the one the web views were given.
  std::string tmpl = (own_temp_dir() / "kavelo-test-XXXXXX").string();
  // mkdtemp replaces the Xs in the buffer in place, so afterwards tmpl holds the path it created.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are put back on the folder first so that removal still works after a test took
  // them away; errors go to ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  // Missing parent folders are made first, so a test can write deep into an empty folder in a
  // single call.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace kavelo::testing
