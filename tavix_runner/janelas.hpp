#pragma once
// The runner's small windows: the one-screen notice and the not-found window, and
// `avisar`, which shows a notice or logs it when no window can be built.
//
// Main thread only. The constructors raise tk::ErroTk when there is no display.
#include <string>
#include <string_view>

#include "tavix_core/i18n.hpp"
#include "tavix_runner/runner.hpp"
#include "tavix_runner/tk.hpp"

namespace tavix::runner {

// The first `n` code points of `texto` (undecodable bytes become U+FFFD first).
std::string cortar(std::string_view texto, std::size_t n);

// 480 × 300: the title, the text cut to 600 characters, a close button.
class AvisoWindow : public tk::Janela {
public:
    AvisoWindow(const std::string& titulo, const std::string& texto);
    // The close button's Tcl path (tests press it with `invoke`).
    std::string botao_fechar() const { return filho("fechar_caixa.fechar"); }
    // Controller button A or B: closes, only the first counts.
    void botao_do_controle() { fechar(); }
};

// 400 × 160: "this game is unavailable", the file name cut to 60 characters, close.
class NotFoundWindow : public tk::Janela {
public:
    // `sem_conexao`: the server could not be reached, so whether it has the game is not
    // known; the window says so and to check the connection.
    explicit NotFoundWindow(const std::string& nome_arquivo, bool sem_conexao = false);
    std::string botao_fechar() const { return filho("fechar_caixa.fechar"); }
};

// Logs "aviso:" with the title and text in Portuguese, then shows the notice in the player's
// language and runs its loop; when the window cannot be built, logs "aviso sem janela" with
// the error. Never raises.
void avisar(const i18n::Frase& titulo, const i18n::Frase& texto);

// The notice of a game another live runner has, in the player's language: the sentence
// that names what that runner does (chave_da_ocupacao) and a close button. It is placed
// above the centred windows, where the other runner's window (always on top as well, and
// maybe mapped after it) cannot cover it.
inline constexpr int LARGURA_OCUPADO = 460;
inline constexpr int ALTURA_OCUPADO = 240;  // at most: it takes the height its text needs
inline constexpr int MARGEM_OCUPADO = 8;      // below the controller hint
// Turns `janela` into that notice (logged as "aviso:"); its button closes the window.
void montar_ocupado(tk::Janela& janela, Ocupacao o);
inline std::string botao_fechar_ocupado(const tk::Janela& j) { return j.filho("fechar_caixa.fechar"); }
inline std::string rotulo_ocupado(const tk::Janela& j) { return j.filho("texto"); }
// The notice in a window of its own, its loop run until it closes; A or B of a controller
// close it. Never raises.
void avisar_ocupado(Ocupacao o);

}  // namespace tavix::runner
