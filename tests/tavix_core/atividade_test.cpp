/*
 * Checks that the idle time is unknown on Linux, on repeated calls as on the first.
 */
#include "tavix_core/atividade.hpp"

#include "tests/support/ambiente.hpp"

namespace tavix {
namespace {

class Atividade : public teste::InstalacaoTemporaria {};

TEST_F(Atividade, IdleTimeIsUnknownOnLinux) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(atividade::ocioso_seg(), std::nullopt);
}

}  // namespace
}  // namespace tavix
