#include "tavix_runner/tk.hpp"

#include <dlfcn.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <new>

#include "tavix_core/paths.hpp"

namespace tavix::runner::tk {

namespace {

Tcl_Interp* g_interp = nullptr;
Tcl_ThreadId g_thread{};
int g_proxima_janela = 0;
int g_proximo_comando = 0;
int g_janelas = 0;

void log_tk(const std::string& mensagem) { paths::log("RUNNER", mensagem); }

// One posted action: the Tcl header must come first; Tcl frees the block with ckfree.
struct Postagem {
    Tcl_Event cabeca;
    std::function<void()>* acao;
    std::shared_ptr<std::atomic<bool>>* viva;
};

int executar_postagem(Tcl_Event* evento, int /*flags*/) {
    auto* p = reinterpret_cast<Postagem*>(evento);
    try {
        if (p->viva->get()->load()) (*p->acao)();
    } catch (const std::exception& e) {
        log_tk(std::string("erro numa postagem: ") + e.what());
    } catch (...) {
        log_tk("erro numa postagem");
    }
    delete p->acao;
    delete p->viva;
    return 1;
}

int chamar_callback(ClientData dados, Tcl_Interp*, int, Tcl_Obj* const[]) {
    auto* acao = static_cast<std::function<void()>*>(dados);
    try {
        (*acao)();
    } catch (const std::exception& e) {
        log_tk(std::string("erro num comando da janela: ") + e.what());
    } catch (...) {
        log_tk("erro num comando da janela");
    }
    return TCL_OK;
}

void apagar_callback(ClientData dados) { delete static_cast<std::function<void()>*>(dados); }

// A window that vanished under Tk (another program destroyed it: without a window manager
// nothing else can) leaves requests naming it in flight; their errors are expected, and the
// default Xlib handler would end the process.
int ignorar_janela_sumida(ClientData, XErrorEvent*) { return 0; }

std::string fonte(int pontos, bool negrito) {
    return "Roboto " + std::to_string(pontos) + (negrito ? " bold" : "");
}

}  // namespace

bool interpretador_existe() { return g_interp != nullptr; }

int janelas_existentes() { return g_janelas; }

void processar_eventos() {
    if (!g_interp) return;
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0) {
    }
}

// Tcl and Tk are loaded with the first window: a game that starts without one never pays
// for them, nor for the X libraries below Tk. This file calls both through their stub
// tables, filled here.
void* abrir_biblioteca(const char* nome) {
    void* h = ::dlopen(nome, RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        const char* e = ::dlerror();
        throw SemJanela(std::string("Não foi possível abrir a janela: ") + (e ? e : nome));
    }
    return h;
}

template <typename F>
F simbolo(void* biblioteca, const char* nome) {
    void* s = ::dlsym(biblioteca, nome);
    if (!s) throw SemJanela(std::string("Não foi possível abrir a janela: falta ") + nome);
    return reinterpret_cast<F>(s);
}

void garantir_interpretador() {
    if (g_interp) return;
    void* tcl = abrir_biblioteca("libtcl8.6.so");
    simbolo<void (*)(const char*)>(tcl, "Tcl_FindExecutable")(nullptr);
    Tcl_Interp* interp = simbolo<Tcl_Interp* (*)()>(tcl, "Tcl_CreateInterp")();
    if (!interp || !Tcl_InitStubs(interp, "8.6", 0)) {
        throw SemJanela("Não foi possível abrir a janela: Tcl 8.6 indisponível");
    }
    void* tk = abrir_biblioteca("libtk8.6.so");
    if (Tcl_Init(interp) != TCL_OK || simbolo<int (*)(Tcl_Interp*)>(tk, "Tk_Init")(interp) != TCL_OK ||
        !Tk_InitStubs(interp, "8.6", 0)) {
        std::string erro = Tcl_GetStringResult(interp);
        Tcl_DeleteInterp(interp);
        throw SemJanela("Não foi possível abrir a janela: " + erro);
    }
    g_interp = interp;
    g_thread = Tcl_GetCurrentThread();
    Tk_CreateErrorHandler(Tk_Display(Tk_MainWindow(interp)), BadWindow, -1, -1,
                          ignorar_janela_sumida, nullptr);
    // The root window stays hidden; every runner window is a toplevel of its own.
    comando({"wm", "withdraw", "."});
    comando({"tk", "appname", "TAVIX"});
}

std::string comando(const std::vector<std::string>& argumentos) {
    garantir_interpretador();
    std::vector<Tcl_Obj*> objs;
    objs.reserve(argumentos.size());
    for (const auto& a : argumentos) {
        Tcl_Obj* o = Tcl_NewStringObj(a.data(), static_cast<int>(a.size()));
        Tcl_IncrRefCount(o);
        objs.push_back(o);
    }
    int rc = Tcl_EvalObjv(g_interp, static_cast<int>(objs.size()), objs.data(), TCL_EVAL_GLOBAL);
    for (auto* o : objs) Tcl_DecrRefCount(o);
    std::string resultado = Tcl_GetStringResult(g_interp);
    if (rc != TCL_OK) throw ErroTk("Erro na janela: " + resultado);
    return resultado;
}

Posicao centrada(int tela_largura, int tela_altura, int largura, int altura) {
    auto metade = [](int d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); };  // floor
    return {metade(tela_largura - largura), metade(tela_altura - altura)};
}

Posicao acima_das_centradas(int tela_largura, int tela_altura, int largura, int altura) {
    const Posicao centro = centrada(tela_largura, tela_altura, largura, ALTURA_MAX_CENTRADA);
    return {centro.x, std::max(0, centro.y - 12 - altura)};
}

// Follows the toplevel's life: a destroy this object did not ask for (another program
// destroyed the X window) closes the window as fechar() would.
struct Janela::Estado {
    Janela* dona = nullptr;
    Tk_Window tkwin = nullptr;

    static void ao_evento(ClientData dados, XEvent* evento) {
        if (evento->type != DestroyNotify) return;
        auto* e = static_cast<Estado*>(dados);
        e->tkwin = nullptr;
        Janela* j = e->dona;
        if (j->fechada_) return;
        j->fechada_ = true;
        j->viva_->store(false);
        log_tk("janela destruída por fora: " + j->caminho_);
    }
};

Janela::Janela(int largura, int altura)
    : viva_(std::make_shared<std::atomic<bool>>(true)) {
    garantir_interpretador();
    ++g_janelas;
    struct Conta {
        bool feito = false;
        ~Conta() {
            if (!feito) --g_janelas;
        }
    } conta;
    caminho_ = ".tavix" + std::to_string(++g_proxima_janela);
    comando({"toplevel", caminho_, "-background", BG});
    comando({"wm", "title", caminho_, "TAVIX"});
    comando({"wm", "resizable", caminho_, "0", "0"});
    comando({"wm", "attributes", caminho_, "-topmost", "1"});
    redimensionar(largura, altura);
    comando({"wm", "protocol", caminho_, "WM_DELETE_WINDOW",
             callback([this] { ao_fechar_pelo_gerenciador(); })});
    const std::string enter = callback([this] { apertar_o_focado(); });
    for (const char* tecla : {"<Return>", "<KP_Enter>"}) comando({"bind", caminho_, tecla, enter});
    estado_ = std::make_shared<Estado>();
    estado_->dona = this;
    estado_->tkwin = Tk_NameToWindow(g_interp, caminho_.c_str(), Tk_MainWindow(g_interp));
    if (estado_->tkwin) {
        Tk_CreateEventHandler(estado_->tkwin, StructureNotifyMask, Estado::ao_evento, estado_.get());
    }
    conta.feito = true;
}

void Janela::redimensionar(int largura, int altura) {
    int sw = std::stoi(comando({"winfo", "screenwidth", caminho_}));
    int sh = std::stoi(comando({"winfo", "screenheight", caminho_}));
    largura_ = largura;
    altura_ = altura;
    Posicao p = acima_do_centro_ ? acima_das_centradas(sw, sh, largura, altura) : centrada(sw, sh, largura, altura);
    comando({"wm", "minsize", caminho_, "1", "1"});
    comando({"wm", "maxsize", caminho_, std::to_string(std::max(largura, sw)),
             std::to_string(std::max(altura, sh))});
    comando({"wm", "geometry", caminho_,
             std::to_string(largura) + "x" + std::to_string(altura) + "+" + std::to_string(p.x) +
                 "+" + std::to_string(p.y)});
    comando({"wm", "minsize", caminho_, std::to_string(largura), std::to_string(altura)});
    comando({"wm", "maxsize", caminho_, std::to_string(largura), std::to_string(altura)});
    // A window already shown once keeps its old corner when its size changes (the new
    // position is dropped while the size is applied): once the size is in, it is placed again.
    if (posicionada_) {
        comando({"update", "idletasks"});
        comando({"wm", "geometry", caminho_, "+" + std::to_string(p.x) + "+" + std::to_string(p.y)});
    }
    posicionada_ = true;
}

void Janela::acima_do_centro() {
    acima_do_centro_ = true;
    if (!fechada_) redimensionar(largura_, altura_);
}

void Janela::limpar() {
    if (fechada_) return;
    std::string filhos = comando({"winfo", "children", caminho_});
    comando({"eval", "destroy", filhos});
}

void Janela::mostrar() {
    if (fechada_) return;
    comando({"wm", "deiconify", caminho_});
    comando({"raise", caminho_});
}

void Janela::esconder() {
    if (fechada_) return;
    comando({"wm", "withdraw", caminho_});
}

void Janela::focar(const std::string& botao) {
    if (fechada_) return;
    // Tk holds a forced focus asked for a window not yet on screen until it shows.
    comando({"focus", "-force", botao});
}

int Janela::altura_pedida() {
    comando({"update", "idletasks"});
    return std::stoi(comando({"winfo", "reqheight", caminho_}));
}

void Janela::crescer_ate_caber(int largura, int altura) {
    const int pedida = std::min(altura_pedida(), std::max(altura, ALTURA_MAX_CENTRADA));
    if (pedida > altura) redimensionar(largura, pedida);
}

void Janela::apertar_o_focado() {
    if (fechada_) return;
    const std::string w = comando({"focus", "-lastfor", caminho_});
    if (w.rfind(caminho_ + ".", 0) != 0 || comando({"winfo", "class", w}) != "Button") return;
    comando({w, "invoke"});  // a disabled button does nothing
}

Janela::~Janela() {
    --g_janelas;
    viva_->store(false);
    if (!g_interp) return;
    try {
        if (!fechada_) comando({"destroy", caminho_});
    } catch (...) {
    }
    if (estado_ && estado_->tkwin) {
        Tk_DeleteEventHandler(estado_->tkwin, StructureNotifyMask, Estado::ao_evento, estado_.get());
    }
    for (const auto& c : comandos_) Tcl_DeleteCommand(g_interp, c.c_str());
}

std::string Janela::callback(std::function<void()> acao) {
    std::string nome = "::tavix_cb" + std::to_string(++g_proximo_comando);
    Tcl_CreateObjCommand(g_interp, nome.c_str(), chamar_callback,
                         new std::function<void()>(std::move(acao)), apagar_callback);
    comandos_.push_back(nome);
    return nome;
}

void Janela::fechar() {
    if (fechada_) return;
    fechada_ = true;
    viva_->store(false);
    try {
        comando({"destroy", caminho_});
    } catch (const std::exception& e) {
        log_tk(std::string("fechar janela: ") + e.what());
    }
}

void Janela::rodar() {
    while (!fechada_) Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

namespace {

void postar_se_viva(const std::shared_ptr<std::atomic<bool>>& viva, std::function<void()> acao) {
    if (!viva->load() || !g_interp) return;
    auto* p = static_cast<Postagem*>(static_cast<void*>(ckalloc(sizeof(Postagem))));
    p->cabeca.proc = executar_postagem;
    p->cabeca.nextPtr = nullptr;
    p->acao = new std::function<void()>(std::move(acao));
    p->viva = new std::shared_ptr<std::atomic<bool>>(viva);
    Tcl_ThreadQueueEvent(g_thread, &p->cabeca, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(g_thread);
}

}  // namespace

void Janela::postar(std::function<void()> acao) { postar_se_viva(viva_, std::move(acao)); }

std::function<void(std::function<void()>)> Janela::postador() const {
    return [viva = viva_](std::function<void()> acao) { postar_se_viva(viva, std::move(acao)); };
}

void Janela::rotulo(const std::string& nome, const std::string& texto, int pontos, bool negrito,
                    const char* cor, int quebra, const char* alinhamento) {
    std::string w = filho(nome);
    // Every line wraps inside the room the window gives it (its width less the margins): a
    // line wider than that would lose its last letters at the window's edge. The label adds
    // no padding or border of its own, so its lines are exactly as wide as the wrap allows.
    const int espaco = std::max(1, largura_ - 2 * MARGEM_DO_ROTULO);
    const int linha = quebra > 0 ? std::min(quebra, espaco) : espaco;
    comando({"label", w, "-text", texto, "-font", fonte(pontos, negrito), "-foreground", cor,
             "-background", BG, "-wraplength", std::to_string(linha), "-justify", alinhamento,
             "-anchor", std::string(alinhamento) == "left" ? "w" : "center", "-padx", "0",
             "-borderwidth", "0", "-highlightthickness", "0"});
    comando({"pack", w, "-pady", "6", "-padx", std::to_string(MARGEM_DO_ROTULO), "-fill", "x"});
}

void Janela::botao(const std::string& nome, const std::string& texto, int largura, int altura,
                   const char* cor, const char* hover, int pontos, bool negrito,
                   std::function<void()> acao) {
    std::string caixa = filho(nome + "_caixa");
    std::string w = caixa + "." + nome;
    comando({"frame", caixa, "-width", std::to_string(largura), "-height", std::to_string(altura),
             "-background", BG});
    comando({"pack", "propagate", caixa, "0"});
    // The ring shows only while the button has the focus: what Enter presses.
    comando({"button", w, "-text", texto, "-font", fonte(pontos, negrito), "-foreground", WHITE,
             "-background", cor, "-activebackground", hover, "-activeforeground", WHITE,
             "-relief", "flat", "-borderwidth", "0", "-highlightthickness", "2", "-highlightcolor", WHITE,
             "-highlightbackground", BG, "-takefocus", "1", "-cursor", "hand2",
             "-command", callback(std::move(acao))});
    comando({"pack", w, "-fill", "both", "-expand", "1"});
    comando({"pack", caixa, "-pady", "10"});
}

}  // namespace tavix::runner::tk
