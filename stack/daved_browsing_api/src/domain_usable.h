// Whether the browse's domain is one a Domain Manager lookup can be made in.
#pragma once

#include "db_browse.h"

// A real managed domain (neither all zeroes nor the ad-hoc all ones) with
// its Domain Manager connected.
bool db_browse_domain_usable(const db_browse *browse);
