#pragma once
// The runner's one Tk interpreter and the frame every runner window shares.
//
// The interpreter is made the first time a window is needed, on the thread that asks (the
// main thread), and the Tcl and Tk libraries are only loaded then; it never exists without
// a display. Tcl types stay out of this header.
//
// Data never becomes script text: every command goes through `comando`, one object per
// argument, so a game name holding [ ] $ { } " reaches a widget as written.
//
// Raises ErroTk when the interpreter cannot be made (no display, Tk missing) or a command
// fails. Everything here is called on the main thread, except `Janela::postar`, which any
// thread may call.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavix_core/erro.hpp"

namespace tavix::runner::tk {

class ErroTk : public Erro {
public:
    explicit ErroTk(const std::string& mensagem) : Erro(mensagem) {}
};

// No window can open at all (no display, Tk missing): a window the run needs ends the run.
class SemJanela : public ErroTk {
public:
    explicit SemJanela(const std::string& mensagem) : ErroTk(mensagem) {}
};

// The runner palette.
inline constexpr const char* BG = "#0B0B0B";
inline constexpr const char* CARD = "#141414";
inline constexpr const char* CARD2 = "#1C1C1C";
inline constexpr const char* ACCENT = "#E63946";
inline constexpr const char* GREEN = "#2ECC71";
inline constexpr const char* ORANGE = "#E67E22";
inline constexpr const char* WHITE = "#F1F1F1";
inline constexpr const char* GRAY = "#888888";
inline constexpr const char* BORDER = "#2A2A2A";

// Makes the interpreter when there is none yet (with the root window hidden).
void garantir_interpretador();
bool interpretador_existe();
// How many runner windows (Janela objects) exist now.
int janelas_existentes();
// Runs the events that are waiting (none is waited for).
void processar_eventos();

// Runs one Tcl command, one object per argument; returns the result as text.
std::string comando(const std::vector<std::string>& argumentos);

// The frame's placement: centred, fractions dropped.
struct Posicao {
    int x = 0;
    int y = 0;
};
Posicao centrada(int tela_largura, int tela_altura, int largura, int altura);
// The tallest window placed centred.
inline constexpr int ALTURA_MAX_CENTRADA = 300;
// The margin on each side of a label.
inline constexpr int MARGEM_DO_ROTULO = 20;
// Centred across, and above every centred window (its bottom a margin of 12 px above the top
// of the tallest one), never above the screen's top: a notice placed there stays in sight
// whatever another runner shows centred, in whichever order the two were mapped.
Posicao acima_das_centradas(int tela_largura, int tela_altura, int largura, int altura);

// A top-level runner window: titled "TAVIX", fixed size, always on top, background BG,
// centred. Closing by the window manager calls `ao_fechar_pelo_gerenciador` (default:
// fechar()); a window another program destroys (no window manager to ask) counts as
// closed by fechar(). Destroying the object destroys the window.
// Keys: Enter (and the keypad's) presses the window's focused button; Tab moves the focus
// between its buttons, and the focused one wears a white ring.
class Janela {
public:
    Janela(int largura, int altura);
    virtual ~Janela();
    Janela(const Janela&) = delete;
    Janela& operator=(const Janela&) = delete;

    const std::string& caminho() const { return caminho_; }
    // A child widget path under this window (".tavixN.nome").
    std::string filho(const std::string& nome) const { return caminho_ + "." + nome; }

    // Removes every widget inside the window (the window itself stays).
    void limpar();
    // New fixed size, centred again on the screen (or placed above the centred windows).
    void redimensionar(int largura, int altura);
    // From here on placed above the centred windows (acima_das_centradas) instead of centred.
    void acima_do_centro();
    // Shows the window again (when hidden) on top of the others; hides it.
    void mostrar();
    void esconder();
    // The keyboard's focus goes to `botao` (a button of this window) once, when the window
    // appears (now, when it is already on screen), taken from whatever window had it, so
    // Enter answers the question without a click. Called once per view, when it is built:
    // never again over the player's own move of the focus.
    void focar(const std::string& botao);
    // The height the window's content asks for, as laid out now.
    int altura_pedida();
    // Taller than `altura` (at `largura`) only when the content's wrapped lines ask for more,
    // so the last widget (the button) is not pushed out of the window; never taller than
    // ALTURA_MAX_CENTRADA (or `altura`, when that is taller).
    void crescer_ate_caber(int largura, int altura);

    // A Tcl command name that runs `acao` on the main thread; no exception leaves it (an
    // escaping one is logged). Removed with the window.
    std::string callback(std::function<void()> acao);

    // Closes the window (once); its loop then returns. Later posts are dropped.
    void fechar();
    bool fechada() const { return fechada_; }

    // Runs this window's event loop until it closes.
    void rodar();

    // Any thread: runs `acao` on the main thread while the window is open; dropped after.
    void postar(std::function<void()> acao);
    // The same, as a function that stays safe to call after this object is gone.
    std::function<void(std::function<void()>)> postador() const;

    // Widgets shared by the runner windows. A label's lines wrap at `quebra` pixels, and never
    // past the window's width less its margins (MARGEM_DO_ROTULO on each side; 0: that width).
    void rotulo(const std::string& nome, const std::string& texto, int pontos, bool negrito,
                const char* cor, int quebra = 0, const char* alinhamento = "center");
    // A button of a fixed pixel size, `cor` with `hover` under the mouse.
    void botao(const std::string& nome, const std::string& texto, int largura, int altura,
               const char* cor, const char* hover, int pontos, bool negrito,
               std::function<void()> acao);

protected:
    virtual void ao_fechar_pelo_gerenciador() { fechar(); }

private:
    void apertar_o_focado();
    std::string caminho_;
    bool fechada_ = false;
    bool posicionada_ = false;  // placed once: a later resize places it again
    bool acima_do_centro_ = false;
    int largura_ = 0;
    int altura_ = 0;
    std::shared_ptr<std::atomic<bool>> viva_;
    std::vector<std::string> comandos_;
    struct Estado;
    std::shared_ptr<Estado> estado_;
};

}  // namespace tavix::runner::tk
