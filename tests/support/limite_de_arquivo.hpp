#pragma once
// Makes every file write of this process fail past a size, for root as well: the soft
// RLIMIT_FSIZE is lowered (SIGXFSZ ignored, so the write answers EFBIG) and put back when
// the object goes. Shows that a failed write leaves the old file whole.
#include <cstdint>

#include <sys/resource.h>

namespace tavix::teste {

class LimiteDeArquivo {
public:
    explicit LimiteDeArquivo(std::uint64_t bytes);
    ~LimiteDeArquivo();
    LimiteDeArquivo(const LimiteDeArquivo&) = delete;
    LimiteDeArquivo& operator=(const LimiteDeArquivo&) = delete;

private:
    rlimit antigo_{};
};

}  // namespace tavix::teste
