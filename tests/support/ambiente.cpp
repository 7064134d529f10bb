/*
 * Makes and removes the temporary folders of the tests, starts the core on one of them, and reads
 * and writes whole files as bytes.
 */
#include "tests/support/ambiente.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tavix_core/core.hpp"

namespace tavix::teste {

PastaTemporaria::PastaTemporaria(const std::string& prefixo) {
    std::string modelo = (fs::temp_directory_path() / (prefixo + "-XXXXXX")).string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, which
    // then holds the real name.
    if (!::mkdtemp(modelo.data())) throw std::runtime_error("mkdtemp falhou");
    caminho_ = fs::path(modelo);
}

PastaTemporaria::~PastaTemporaria() {
    std::error_code ec;
    // A test may have taken permissions away from the folder; without them its contents could not
    // be removed. Errors go to `ec`, since a destructor must not throw.
    fs::permissions(caminho_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(caminho_, ec);
}

void InstalacaoTemporaria::SetUp() {
    fs::create_directories(raiz() / "emulationstation");
    fs::create_directories(raiz() / "data");
    ::setenv("TAVIX_RAIZ", raiz().c_str(), 1);
    core::inicializar();
}

void escrever_arquivo(const fs::path& p, const std::string& conteudo) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(conteudo.data(), static_cast<std::streamsize>(conteudo.size()));
    if (!f) throw std::runtime_error("não foi possível escrever " + p.string());
}

std::string ler_arquivo(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace tavix::teste
