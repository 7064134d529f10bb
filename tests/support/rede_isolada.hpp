#pragma once
// Runs some cases of this test program again inside a network namespace of their own, where
// only the loopback interface exists: tests that need fixed ports (RetroArch's) never meet each
// other or anything else on the machine, and nothing can reach outside.

#include <chrono>
#include <string>

namespace tavix::teste {

// Call from the outer case. `marca` names the environment variable that tells the inner run it
// is inside (the inner cases skip without it, the outer one skips with it); `filtro` is the
// gtest filter of the inner cases and `casos` how many must pass. Skips the outer case when the
// machine refuses `unshare -n`.
void rodar_em_rede_isolada(const char* marca, const std::string& filtro, int casos,
                           std::chrono::seconds limite);

}  // namespace tavix::teste
