/*
 * Starts sqlite3 as a child process that takes the write lock, and waits for its word before
 * returning.
 */
#include "tests/support/banco_travado.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "tavix_core/plataforma/linux/processo.hpp"

namespace tavix::teste {

namespace lx = plataforma::linux;

BancoTravado::BancoTravado(const std::filesystem::path& banco, std::chrono::seconds por) {
    // With -bail the shell stops at the first error, so "travado" is printed only if BEGIN
    // IMMEDIATE succeeded.
    lx::OpcoesProcesso op;
    // The shell's own output waits in its buffer while it sleeps: the word comes from a child.
    op.argv = {"sqlite3", "-bail", banco.string(), "BEGIN IMMEDIATE;",
               ".shell echo travado; sleep " + std::to_string(por.count())};
    op.saida = lx::Saida::Capturar;
    shell_ = std::make_unique<lx::Processo>(op);
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < fim) {
        const auto l = shell_->ler_linha(std::chrono::seconds(1));
        if (l.estado == lx::Leitura::Fim) break;
        if (l.estado == lx::Leitura::Dados && l.dados == "travado") return;
    }
    // The destructor does not run for an object whose constructor throws.
    soltar();
    throw std::runtime_error("o sqlite3 não travou o banco " + banco.string());
}

BancoTravado::~BancoTravado() { soltar(); }

void BancoTravado::soltar() {
    // Makes a second call, such as the destructor's after a manual one, do nothing.
    if (!shell_) return;
    shell_->matar();
    shell_.reset();
}

}  // namespace tavix::teste
