/*
 * Swaps the process's file-size limit in the constructor and restores the saved copy in the
 * destructor.
 */
#include "tests/support/limite_de_arquivo.hpp"

#include <csignal>
#include <stdexcept>

namespace tavix::teste {

LimiteDeArquivo::LimiteDeArquivo(std::uint64_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &antigo_) != 0) throw std::runtime_error("getrlimit falhou");
    rlimit novo = antigo_;
    // A lowered hard limit could not be raised again without privilege.
    novo.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &novo) != 0) throw std::runtime_error("setrlimit falhou");
}

LimiteDeArquivo::~LimiteDeArquivo() { ::setrlimit(RLIMIT_FSIZE, &antigo_); }

}  // namespace tavix::teste
