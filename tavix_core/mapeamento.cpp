/*
 * Turns presses on a controller into SDL mapping lines and keeps them in the user's mapping file.
 * `Captura` compares raw readings with a stored rest position and gives one `Entrada` per press; a
 * `Mapa` pairs targets with these, and `linhas` writes them out as text. `salvar` refuses an
 * incomplete map, rewrites the file under a lock, then registers the lines and updates the
 * es_input entry, in that order. `apagar` finds the lines to drop by the same GUID forms that
 * `salvar` writes.
 */
#include "tavix_core/mapeamento.hpp"

#include <time.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <set>

#include "tavix_core/gamelist.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/plataforma/plataforma.hpp"
#include "tavix_core/texto.hpp"

namespace tavix::mapeamento {

namespace fs = std::filesystem;

// The first field goes into the mapping line as it stands, so it must be SDL's own name. Of the
// kinds, only "eixo" changes what `Captura::ler` accepts: a "gatilho" step may be answered by a
// button. The last flag is what `faltando` reads. Stick steps ask for right and down because those
// are SDL's positive directions.
const std::vector<Passo> PASSOS = {
    {"a", "botao", "o botão de BAIXO do lado direito (✕ / A)", true},
    {"b", "botao", "o botão da DIREITA do lado direito (○ / B)", true},
    {"x", "botao", "o botão da ESQUERDA do lado direito (□ / X)", true},
    {"y", "botao", "o botão de CIMA do lado direito (△ / Y)", true},
    {"dpup", "direcao", "o direcional para CIMA", false},
    {"dpdown", "direcao", "o direcional para BAIXO", false},
    {"dpleft", "direcao", "o direcional para a ESQUERDA", false},
    {"dpright", "direcao", "o direcional para a DIREITA", false},
    {"leftshoulder", "botao", "o botão de ombro ESQUERDO (L1 / LB)", false},
    {"rightshoulder", "botao", "o botão de ombro DIREITO (R1 / RB)", false},
    {"lefttrigger", "gatilho", "o gatilho ESQUERDO (L2 / LT)", false},
    {"righttrigger", "gatilho", "o gatilho DIREITO (R2 / RT)", false},
    {"back", "botao", "SELECT / BACK", false},
    {"start", "botao", "START", false},
    {"guide", "botao", "o botão central (HOME / PS / Xbox), se tiver", false},
    {"leftx", "eixo", "o analógico ESQUERDO para a DIREITA", false},
    {"lefty", "eixo", "o analógico ESQUERDO para BAIXO", false},
    {"rightx", "eixo", "o analógico DIREITO para a DIREITA", false},
    {"righty", "eixo", "o analógico DIREITO para BAIXO", false},
    {"leftstick", "botao", "o analógico ESQUERDO pressionado (L3)", false},
    {"rightstick", "botao", "o analógico DIREITO pressionado (R3)", false},
};

namespace {

std::string num(int n) { return std::to_string(n); }  // integers only: no locale involved

// CR and LF become spaces, so a device name can never start a line of its own.
std::string numa_linha(std::string s) {
    std::replace(s.begin(), s.end(), '\r', ' ');
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

std::string nome_da_linha(const std::string& nome) {
    std::string s = nome;
    // Commas separate the fields of a mapping line, so one inside the name would shift everything
    // after it.
    std::replace(s.begin(), s.end(), ',', ' ');
    s = texto::aparar(numa_linha(std::move(s)));
    return s.empty() ? "Controle" : s;
}

// SDL ignores a mapping line whose platform field names another system.
std::string plataforma_sdl() { return plataforma::E_WINDOWS ? "Windows" : "Linux"; }

std::string agora_local() { return texto::agora_local("%Y-%m-%d %H:%M"); }

// A failure inside a save, for a sentence of this module: its own text in Portuguese, and on
// the screen the short cause of a file-system failure or the failure's own form for the player.
i18n::Frase causa(const std::exception& e) {
    if (const auto* fs_erro = dynamic_cast<const fs::filesystem_error*>(&e)) {
        return {e.what(), paths::causa(fs_erro->code()).na_lingua};
    }
    return {e.what(), para_o_jogador(e)};
}

// Lines of a text file cut at LF, a CR before the LF dropped; no empty last piece. Only a
// regular file is read (never a FIFO or a device at the name), up to the controller files' bound.
std::vector<std::string> linhas_do_arquivo(const fs::path& p) {
    std::string texto;
    try {
        texto = controles::ler_arquivo(p);
    } catch (const fs::filesystem_error& e) {
        const int erro = e.code().value();
        if (erro == EINVAL) throw ErroMapeamento(i18n::frase("mapeamento.nao_e_arquivo", {{"caminho", p.string()}}));
        if (erro == EFBIG) throw ErroMapeamento(i18n::frase("mapeamento.grande_demais", {{"caminho", p.string()}}));
        throw ErroMapeamento(i18n::frase("mapeamento.nao_leu", {{"caminho", p.string()}}));
    }
    std::vector<std::string> r;
    std::size_t inicio = 0;
    while (inicio < texto.size()) {
        std::size_t fim = texto.find('\n', inicio);
        // A last line without LF still counts; `inicio` then ends past the size, which stops the
        // loop.
        if (fim == std::string::npos) fim = texto.size();
        std::string l = texto.substr(inicio, fim - inicio);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        r.push_back(std::move(l));
        inicio = fim + 1;
    }
    return r;
}

// Without a comma the whole line is taken, so a "#" heading gives its own text and matches no
// GUID.
std::string primeiro_campo(const std::string& linha) {
    return texto::minusculas_ascii(texto::aparar_ascii(linha.substr(0, linha.find(','))));
}

// Failing to create the folder and failing to write the file both reach the caller as
// `ErroMapeamento`, with the path and the cause.
void gravar_usuario(const fs::path& arquivo, const std::string& conteudo) {
    try {
        fs::create_directories(arquivo.parent_path());
        gamelist::substituir(arquivo, conteudo);
    } catch (const std::exception& e) {
        throw ErroMapeamento(i18n::frase("mapeamento.nao_gravou", {{"caminho", arquivo.string()}, {"causa", causa(e)}}));
    }
}

}  // namespace

std::string Entrada::descrever() const {
    if (tipo == "b") return i18n::t("mapeamento.botao", {{"n", indice}});
    if (tipo == "h") return i18n::t("mapeamento.direcional", {{"n", indice}, {"valor", valor}});
    return i18n::t("mapeamento.eixo", {{"n", indice}, {"sinal", sinal}});
}

// Whatever the axes read at this moment becomes the rest position, so sticks and triggers must be
// untouched. A failed read returns false and keeps the previous rest.
bool Captura::calibrar() {
    const auto cru = controles::ler_cru(instancia_);
    if (!cru) return false;
    repouso_ = cru->eixos;
    return true;
}

bool Captura::em_repouso(const controles::Cru& cru) const {
    if (std::find(cru.botoes.begin(), cru.botoes.end(), true) != cru.botoes.end()) return false;
    for (int h : cru.direcionais) {
        if (h != 0) return false;
    }
    for (std::size_t i = 0; i < cru.eixos.size(); ++i) {
        // Axes are judged against their own rest, since a trigger may rest at -1 rather than 0; an
        // axis with no stored rest is compared with 0.
        const double base = repouso_ && i < repouso_->size() ? (*repouso_)[i] : 0.0;
        if (std::fabs(cru.eixos[i] - base) >= LIMIAR_SOLTO) return false;
    }
    return true;
}

std::optional<Entrada> Captura::ler(const std::string& tipo_do_passo) {
    const auto cru = controles::ler_cru(instancia_);
    if (!cru) return std::nullopt;
    // Without a rest position, or when the number of axes changed, this reading only sets the
    // rest. It also keeps the indexing of `repouso_` below in range.
    if (!repouso_ || repouso_->size() != cru->eixos.size()) {
        repouso_ = cru->eixos;
        return std::nullopt;
    }
    // After a capture, nothing more is accepted until the whole controller is back at rest;
    // otherwise one held button would answer several steps in a row. The reading that sees the
    // release returns none too.
    if (esperando_soltar_) {
        if (em_repouso(*cru)) esperando_soltar_ = false;
        return std::nullopt;
    }
    std::optional<Entrada> achada;
    // Buttons are tried before hats and hats before axes, so a trigger that reports both a button
    // and an axis is captured as the button.
    for (std::size_t b = 0; b < cru->botoes.size() && !achada; ++b) {
        if (cru->botoes[b]) achada = Entrada{"b", static_cast<int>(b), "", 0};
    }
    for (std::size_t h = 0; h < cru->direcionais.size() && !achada; ++h) {
        const int m = cru->direcionais[h];
        // Only a single direction counts (1 up, 2 right, 4 down, 8 left); a diagonal such as 3
        // fits no one step.
        if (m == 1 || m == 2 || m == 4 || m == 8) achada = Entrada{"h", static_cast<int>(h), "", m};
    }
    if (!achada) {
        int melhor = -1;
        double diferenca = 0;
        for (std::size_t i = 0; i < cru->eixos.size(); ++i) {
            // The axis farthest from its rest wins: a trigger going from -1.0 to 1.0 moves 2.0 and
            // beats a stick drifting by 0.1. The sign comes from this difference, not from the raw
            // value, so -1.0 to -0.2 is "+".
            const double d = cru->eixos[i] - (*repouso_)[i];
            if (melhor < 0 || std::fabs(d) > std::fabs(diferenca)) {
                melhor = static_cast<int>(i);
                diferenca = d;
            }
        }
        if (melhor >= 0 && std::fabs(diferenca) >= LIMIAR) {
            achada = Entrada{"a", melhor, diferenca > 0 ? "+" : "-", 0};
        }
    }
    if (!achada) return std::nullopt;
    // A button or hat cannot answer a stick step. The release wait is not armed, but while the
    // button is held it hides the axes, because it is found first.
    if (tipo_do_passo == "eixo" && achada->tipo != "a") return std::nullopt;
    esperando_soltar_ = true;
    return achada;
}

// Lists the required targets absent from the map, in the order of `PASSOS`; a map with only "a"
// and "x" gives "b" and "y".
std::vector<std::string> faltando(const Mapa& mapa) {
    std::vector<std::string> r;
    for (const auto& p : PASSOS) {
        if (!p.obrigatorio) continue;
        const bool tem = std::any_of(mapa.begin(), mapa.end(), [&p](const auto& par) { return par.first == p.alvo; });
        if (!tem) r.push_back(p.alvo);
    }
    return r;
}

// Writes the input in SDL's notation: button 3 is "b3", hat 0 down is "h0.4". A stick uses the
// whole axis, and "~" inverts it when the asked direction read negative, as in "a0~". A trigger
// gives "a2" or "-a2". Other targets take half an axis, such as "+a1" or "-a1", and an empty sign
// counts as "+".
std::string token(const std::string& alvo, const Entrada& e) {
    if (e.tipo == "b") return "b" + num(e.indice);
    if (e.tipo == "h") return "h" + num(e.indice) + "." + num(e.valor);
    const std::string eixo = "a" + num(e.indice);
    if (alvo == "leftx" || alvo == "lefty" || alvo == "rightx" || alvo == "righty") {
        return eixo + (e.sinal == "-" ? "~" : "");
    }
    if (alvo == "lefttrigger" || alvo == "righttrigger") return (e.sinal == "-" ? "-" : "") + eixo;
    return (e.sinal.empty() ? "+" : e.sinal) + eixo;
}

// Characters 4 to 7, counted from zero, hold SDL's name checksum and are zeroed. Characters 24 to
// 27 hold the version: with "1401" there, two forms come back, one keeping it and one with "0000";
// if it is zero already, only one. A GUID not 32 characters long gives an empty list, which
// `salvar` reports as an error.
std::vector<std::string> guids_da_linha(const std::string& guid) {
    std::string g = texto::minusculas_ascii(guid);
    if (g.size() != 32) return {};
    g.replace(4, 4, "0000");
    std::string sem_versao = g;
    sem_versao.replace(24, 4, "0000");
    if (sem_versao == g) return {g};
    return {g, sem_versao};
}

// The lines differ only in their GUID, and the one that keeps the version comes first.
std::vector<std::string> linhas(const controles::Controle& c, const Mapa& mapa) {
    std::string campos;
    for (const auto& [alvo, entrada] : mapa) campos += alvo + ":" + token(alvo, entrada) + ",";
    const std::string resto = "," + nome_da_linha(c.nome) + "," + campos + "platform:" + plataforma_sdl() + ",";
    std::vector<std::string> r;
    for (const auto& g : guids_da_linha(c.guid)) r.push_back(g + resto);
    return r;
}

std::string salvar(controles::Controle& c, const Mapa& mapa) {
    const auto falta = faltando(mapa);
    if (!falta.empty()) {
        std::string juntos;
        for (const auto& a : falta) juntos += (juntos.empty() ? "" : ", ") + a;
        throw ErroMapeamento(i18n::frase("mapeamento.faltam_principais", {{"lista", juntos}}));
    }
    const auto novas = linhas(c, mapa);
    if (novas.empty()) throw ErroMapeamento(i18n::frase("mapeamento.sem_identificador"));

    const fs::path arquivo = controles::locais().DB_USUARIO;
    const auto guids = guids_da_linha(c.guid);
    // Reading, filtering and writing happen under one lock, so a line added by another holder of
    // the lock is not lost in between. If the write fails, the exception leaves before anything
    // below runs.
    controles::gravar_com_trava(arquivo, [&] {
        std::string conteudo;
        if (paths::existe(arquivo)) {
            for (const auto& l : linhas_do_arquivo(arquivo)) {
                if (texto::aparar_ascii(l).empty()) continue;
                // Earlier lines for either GUID form are dropped, so a new mapping replaces the
                // old one instead of standing beside it.
                if (std::find(guids.begin(), guids.end(), primeiro_campo(l)) != guids.end()) continue;
                conteudo += l + "\n";
            }
        }
        conteudo += "# " + numa_linha(c.nome) + " — mapeado em " + agora_local() + "\n";
        for (const auto& l : novas) conteudo += l + "\n";
        gravar_usuario(arquivo, conteudo);
    });

    controles::arquivo_db();
    for (const auto& l : novas) controles::adicionar_mapeamento(l);
    c.mapeamento = novas.front();
    try {
        controles::substituir_es_input(c);
    } catch (const std::exception& e) {
        // By now the file is written and the mapping registered, so this error concerns the
        // es_input entry alone. Saving again is harmless, as the same lines are replaced.
        throw ErroMapeamento(i18n::frase("mapeamento.es_nao_gravou", {{"causa", causa(e)}}));
    }
    paths::log(paths::tag::CONTROLE, "mapeamento salvo: " + c.nome + " [" + c.guid + "] → " + novas.front());
    return novas.front();
}

// Returns false when there is no file or no line carries the controller's GUID, and then the file
// is not rewritten. Other lines, blank ones and headings included, are kept as they were.
bool apagar(const controles::Controle& c) {
    const fs::path arquivo = controles::locais().DB_USUARIO;
    if (!paths::existe(arquivo)) return false;
    const auto guids = guids_da_linha(c.guid);
    bool tirou = false;
    controles::gravar_com_trava(arquivo, [&] {
        std::string conteudo;
        for (const auto& l : linhas_do_arquivo(arquivo)) {
            if (std::find(guids.begin(), guids.end(), primeiro_campo(l)) != guids.end()) {
                tirou = true;
                continue;
            }
            conteudo += l + "\n";
        }
        if (tirou) gravar_usuario(arquivo, conteudo);
    });
    if (!tirou) return false;
    controles::arquivo_db();
    return true;
}

}  // namespace tavix::mapeamento
