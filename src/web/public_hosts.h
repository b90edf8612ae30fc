#pragma once
// Which hosts a page on the public internet may make the program call. Its pictures name
// addresses of the page's choosing; without this rule a saved page could send requests to the
// user's router or to services that listen only on this machine or the local network.
#include <string_view>

#include "util/url.h"

namespace orvel::web {

// An IP address in text form (IPv6 with or without brackets) on the public internet: not
// loopback, private, link-local, shared, unspecified, reserved, documentation or multicast.
// IPv4-mapped IPv6 addresses are judged as IPv4. False for anything that is no address.
bool is_public_address(std::string_view ip);

// One peer of a request (the address it connects to): public, or the loopback server the
// tests stand in for a public site with.
bool is_public_peer(std::string_view ip, long port);

// Whether a picture of a public page may be asked for at this address before it resolves:
// false for "localhost" names and for literal addresses that are not public peers. Names are
// judged again by the address they connect to (is_public_peer).
bool may_fetch_for_public_page(const util::Url& url);

// Tests only: the port of a loopback server (127.0.0.1) to be taken as a public site; 0, the
// program's own answer, takes none. The test binary gives its own definition.
long public_loopback_port_for_tests();

}  // namespace orvel::web
