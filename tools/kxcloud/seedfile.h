// seedfile.h - extra records for tests ("--seed-file FILE"): accounts,
// devices, services and albums with the names, types, online states, sizes
// and space in use a test needs, beyond what the demo data offers.
//
// One record per line, fields separated by tabs (so that names may hold
// blanks and be empty); empty lines and lines starting with "#" are skipped:
//
//   account  EMAIL  PASSWORD  TOKEN      later lines belong to this account
//                                        (else to demo@kexaro.test)
//   device   DEVICEID  NAME
//   service  DEVICEID  SERVICEID  TYPE  ONLINE(1|0)  TOTAL  USED  NAME
//   album    ALBUMID  PERMS  SERVICEID  FOLDER  NAME
//
// USED bytes are taken by a file "filler.bin" in the service's root (at most
// 16 MiB). An album's FOLDER is made in the service's root when missing; an
// empty FOLDER gives an album without a root file.
#pragma once

#include <string>

#include "files.h"
#include "store.h"

namespace kxcloud {

constexpr int64_t kSeedMaxUsed = 16 << 20;

// 0, or a service error with `error` naming the line.
int seed_file(Store &store, Content &content, const std::string &path, std::string *error);

}  // namespace kxcloud
