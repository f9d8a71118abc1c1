// The names of mail bundles and of the files a run makes while it unpacks
// one. A bundle B is "<8 hex digits>.<weekday><digit or letter>", any case
// ("0000fff3.su0", "00F1A5B2.MO1"); while it is taken it is B.unp, and its
// k-th packet member is written as B.<k>.pkw, so that a member left by an
// interrupted run always tells whose it is.
#pragma once

#include <string>

// True when `name` is a bundle's name.
bool is_bundle_name(const char* name);
// B.unp for bundle `bundle`.
std::string unpacking_name(const std::string& bundle);
// The bundle whose B.unp `name` is; empty when it is none.
std::string bundle_of_unpacking(const char* name);
// B.<k>.pkw for member `k` (from 1) of bundle `bundle`.
std::string member_name(const std::string& bundle, unsigned k);
// The bundle whose B.<k>.pkw `name` is; empty when it is none.
std::string bundle_of_member(const char* name);
// B.bad: a damaged bundle kept byte for byte.
std::string damaged_name(const std::string& bundle);
// `name` in lower case: how the run spells the files it makes of a bundle
// and compares bundle names.
std::string lowercased(const std::string& name);
