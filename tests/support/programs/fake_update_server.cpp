// An update service for the end-to-end update test, as a program: HTTPS on 127.0.0.1 with a certificate of a
// test authority, a minisign key made at start, and a signed offer of version 2.2.0 for this machine.
//
//   fake-update-server <folder> <marker>
//
// Writes the authority's certificate to <folder>/ca.pem and prints one line, "fake update server <manifest
// address> <public key>", the key in Base64 as the desktop's settings hold it. The offered archive is an
// application folder whose program, a shell script, writes "started <arguments>" and "TMPDIR=<its $TMPDIR>" to
// <marker>: the restart after the install starts it. Serves until it is killed.
#include <fstream>
#include <iostream>

#include "support/archive.hpp"
#include "support/update_server.hpp"
#include "until_terminated.hpp"

int main(int argc, char** argv) {
  using namespace kavelo::testing;
  if (argc != 3) {
    std::cerr << "usage: fake-update-server <folder> <marker>\n";
    return 2;
  }
  const std::string folder = argv[1];
  const std::string marker = argv[2];
  // The marker's path goes into the script in single quotes, so it may hold none.
  if (marker.find('\'') != std::string::npos) return 2;
  UpdateServer service;
  std::ofstream(folder + "/ca.pem") << service.ca_pem();
  service.offer({.version = "2.2.0",
                 .notes = "Faster start",
                 .archive = make_tar_gz({ArchiveEntry::file(
                                             "kavelo-desktop",
                                             "#!/bin/sh\necho \"started $*\" > '" + marker + "'\n"
                                             "echo \"TMPDIR=${TMPDIR-}\" >> '" + marker + "'\n",
                                             0755),
                                         ArchiveEntry::file("resources/engine-version", "2.2.0\n")})});
  std::cout << "fake update server " << service.endpoint() << " " << service.key().public_key_base64() << std::endl;
  wait_until_terminated();
  return 0;
}
