// The product's identity record for the helper library: built here from the constants of
// this build, so that the client and the service install the same values.
#pragma once

#include "zorl-tun/identity.hpp"

namespace zorl_cli::tun_identity {

// The record of this product, field by field; the three optional texts are left unset.
zorl_tun::Identity product_identity();

// Installs product_identity() as the process's identity record. Only the first call in a
// process does anything; later calls return at once. When a record was installed by other
// code before, the process ends with "zorl-tun: 身份只能注入一次".
void install();

}  // namespace zorl_cli::tun_identity
