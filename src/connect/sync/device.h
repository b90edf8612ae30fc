#pragma once
#include <expected>
#include <string>

namespace orvel::core {
class Database;
}

// This device's identity in the folder sync: an id made once per database, and a name read
// from the system each time.
namespace orvel::connect::sync {

// The device id: 16 lower-case hexadecimal digits, stored in connect_meta on first use and
// never changed afterwards. The caller holds the database mutex across the call, so that two
// first calls cannot make two ids. Fails with "random: ..." when the system generator fails,
// or with the database's text; nothing is stored then.
std::expected<std::string, std::string> device_id(core::Database& db);

// The computer's name: COMPUTERNAME, else HOSTNAME, else the host name the system reports,
// else "PC". A variable set to an empty value gives an empty name.
std::string device_name();

}  // namespace orvel::connect::sync
