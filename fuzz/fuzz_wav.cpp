// The notification sounds' WAV reader and writer: any bytes at any volume are either refused
// or give a WAV that the same reader takes again.
#include <cstdlib>
#include <string_view>

#include "tavix_core/sons.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* dados, std::size_t n) {
    if (n < 1) return 0;
    const int volume = dados[0] % 101;
    const std::string_view wav(reinterpret_cast<const char*>(dados) + 1, n - 1);
    const auto r = tavix::sons::detail::escalar(wav, volume);
    if (r && !tavix::sons::detail::escalar(*r, 100)) std::abort();
    return 0;
}
