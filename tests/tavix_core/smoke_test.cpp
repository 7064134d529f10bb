/*
 * Writes one setting to the store and reads it back, inside a temporary installation.
 */
#include "tests/support/ambiente.hpp"
#include "tavix_core/db.hpp"
#include "tavix_core/paths.hpp"
using namespace tavix;
using tavix::teste::InstalacaoTemporaria;
TEST_F(InstalacaoTemporaria, Liga) { db::set_setting("language", "en"); EXPECT_EQ(db::get_setting("language"), "en"); }
