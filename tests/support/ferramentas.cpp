/*
 * Runs external tools to make fixtures, and writes a shell script that poses as an archiver stuck
 * in mid-extraction. A tool that fails or a script that can't be written ends in an exception.
 */
#include "tests/support/ferramentas.hpp"

#include <chrono>
#include <fstream>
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

void sete_zip_sem_fim(const std::filesystem::path& caminho, const std::filesystem::path& pid,
                      bool escreve_parcial) {
    namespace fs = std::filesystem;
    fs::create_directories(caminho.parent_path());
    const std::string p = "'" + pid.string() + "'", tmp = "'" + pid.string() + ".tmp'";
    {
        std::ofstream f(caminho, std::ios::binary | std::ios::trunc);
        f << "#!/bin/sh\n";
        // A listing is answered as the real tool answers it; only the extraction never ends.
        f << "if [ \"$1\" = l ]; then PATH=/usr/bin:/bin exec 7zz \"$@\"; fi\n";
        // The target folder is cut out of the -o argument: `-o/tmp/x` gives d=/tmp/x.
        if (escreve_parcial)
            f << "for a in \"$@\"; do case \"$a\" in -o*) d=\"${a#-o}\";; esac; done\n"
              << "mkdir -p \"$d\" && echo parcial > \"$d/parcial.bin\"\n";
        // Writing to a .tmp name and renaming keeps a polling test from reading a half-written
        // pid. `exec` keeps that pid for the sleep, so killing it leaves no child behind.
        f << "echo $$ > " << tmp << " && mv " << tmp << " " << p << "\n"
          << "echo ' 5%'\nexec sleep 60\n";
        // Flushing by hand brings out a write error that the stream's destructor would swallow.
        if (!f.flush()) throw std::runtime_error("não consegui escrever " + caminho.string());
    }
    fs::permissions(caminho, fs::perms::owner_all);
}

}  // namespace tavix::teste
