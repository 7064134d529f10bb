#include "tests/support/ferramentas.hpp"

#include <chrono>
#include <stdexcept>

#include "tavix_core/plataforma/linux/processo.hpp"

namespace tavix::teste {

void rodar_ferramenta(const std::vector<std::string>& argv, const std::filesystem::path& pasta) {
    plataforma::linux::OpcoesProcesso op;
    op.argv = argv;
    op.pasta = pasta;
    op.ambiente = paths::Ambiente{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
    const auto r = plataforma::linux::executar(op, std::chrono::seconds(60));
    if (!r.termino.sucesso()) throw std::runtime_error(argv.front() + " falhou: " + r.saida);
}

}  // namespace tavix::teste
