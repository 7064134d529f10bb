/*
 * Shows one reading of the machine beside a switch for the game optimiser. The constructor lays
 * out an empty scrolling column and, unless construction is deferred, fills it at once through
 * `montar`; otherwise the first show does, and `montada_` turns repeat calls into no-ops. `montar`
 * takes a single hardware snapshot, derives the tier from it, and passes both to the `detail`
 * helpers, which put a dash or a fallback phrase where a value is missing. From then on the
 * switch's signal leads to `alternar`, the one path that changes optimiser state.
 */
#include "ui_qt/tela_graficos.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "tavix_core/otimizador/otimizador.hpp"
#include "tavix_core/paths.hpp"
#include "tavix_core/perfil.hpp"
#include "ui_qt/idioma.hpp"
#include "ui_qt/sistema_ui.hpp"
#include "ui_qt/theme/tokens.hpp"
#include "ui_qt/widgets.hpp"

namespace tavix::ui {

const std::map<std::string, const char*> TelaGraficos::NOMES_FAIXA = {
    {"integrada", "graficos.faixa_integrada"}, {"baixo", "graficos.faixa_basica"},
    {"medio", "graficos.faixa_intermediaria"}, {"alto", "graficos.faixa_avancada"},
    {"ultra", "graficos.faixa_topo"},
};

namespace detail {

hardware::Leitura leitura_hardware_graficos;

QString uma_casa(double valor) {
    // The zero is looked for in the formatted text, not in the number, and with both separators
    // because the language decides which is written.
    QString n = QString::fromStdString(i18n::decimal(valor, 1));
    if (n.endsWith(QLatin1String(",0")) || n.endsWith(QLatin1String(".0"))) n.chop(2);
    return n;
}

QString texto_memoria(const std::optional<std::int64_t>& bytes, double gb) {
    // `bytes` only tells known from unknown; the figure shown is `gb`, already converted by the
    // caller.
    if (!bytes) return {};
    return uma_casa(gb) + QStringLiteral(" GB");
}

QString lido_ou_traco(const std::string& valor) {
    return valor.empty() || valor == hardware::DESCONHECIDO ? QStringLiteral("—") : QString::fromStdString(valor);
}

QString texto_tela(const hardware::Hardware& hw) {
    if (hw.largura <= 0 || hw.altura <= 0) return QStringLiteral("—");
    return QString::number(hw.largura) + QStringLiteral(" × ") + QString::number(hw.altura);
}

QString linha_detalhe(const hardware::Hardware& hw) {
    QString t = lido_ou_traco(hw.cpu_nome) + QStringLiteral(" · ") +
                tx("graficos.threads", {{"n", hw.threads}}) + QStringLiteral(" · ") +
                uma_casa(hw.ram_gb()) + QStringLiteral(" GB · ") + texto_tela(hw);
    if (hw.hz > 0) t += QStringLiteral(" · ") + QString::number(hw.hz) + QStringLiteral(" Hz");
    return t;
}

QString descricao_da_faixa(const std::optional<std::string>& faixa) {
    if (!faixa) return tx("graficos.descricao_sem_faixa");
    // "ultra" has no entry here: it gets its text through the fallback below, as does a tier that
    // is not listed.
    static const std::map<std::string, const char*> CHAVES = {
        {"integrada", "graficos.descricao_integrada"}, {"baixo", "graficos.descricao_baixo"},
        {"medio", "graficos.descricao_medio"},         {"alto", "graficos.descricao_alto"},
    };
    const auto it = CHAVES.find(*faixa);
    return tx(it != CHAVES.end() ? it->second : "graficos.descricao_ultra");
}

QString nome_da_faixa(const std::optional<std::string>& faixa) {
    if (faixa) {
        const auto it = TelaGraficos::NOMES_FAIXA.find(*faixa);
        if (it != TelaGraficos::NOMES_FAIXA.end()) return tx(it->second);
    }
    return tx("graficos.nao_identificada");
}

}  // namespace detail

TelaGraficos::TelaGraficos()
    : Pagina(tx("graficos.graficos"), tx("graficos.desempenho_maquina_otimizacao_jogos")) {
    auto* corpo = new QWidget;
    corpo->setObjectName(QStringLiteral("linha"));
    auto* col = new QVBoxLayout(corpo);
    col->setContentsMargins(0, 0, 8, 0);
    col->setSpacing(6);
    raiz->addWidget(rolagem(corpo), 1);

    // Kept because `montar` may run long after the constructor has returned.
    col_ = col;
    // The reading of the machine may run tools: at start-up it waits for the page's first
    // show, or for the registration's turn after the first paint.
    if (!ConstrucaoAdiada::ativa()) montar();
}

void TelaGraficos::showEvent(QShowEvent* e) {
    // Filled before the base class handles the show, so the widgets already exist by then.
    montar();
    Pagina::showEvent(e);
}

void TelaGraficos::montar() {
    if (montada_) return;
    // Set before the work starts, so a call that arrives while the page is being filled returns
    // instead of adding a second set of cards.
    montada_ = true;
    QVBoxLayout* col = col_;
    col->addWidget(secao(tx("graficos.desempenho")));

    // The tier comes from this same snapshot, so the tag, the description and the figures agree
    // with each other.
    hw = hardware::atual(false, detail::leitura_hardware_graficos);
    const std::optional<std::string> faixa = perfil::faixa(hw);

    auto* cartao = new Cartao;
    cartao->col->addWidget(apoio(tx("graficos.sua_maquina")));
    auto* linha_gpu = new QHBoxLayout;
    linha_gpu->setSpacing(10);
    linha_gpu->addWidget(simbolo(QStringLiteral("placa"), QString::fromLatin1(tokens::TEXTO_2), 22));
    gpu = new QLabel(detail::lido_ou_traco(hw.gpu_nome));
    gpu->setObjectName(QStringLiteral("secao"));
    // Plain text, since a label would otherwise guess the format and could read markup in a name
    // reported by the system.
    gpu->setTextFormat(Qt::PlainText);
    linha_gpu->addWidget(gpu);
    vram = new QLabel(detail::texto_memoria(hw.vram_bytes, hw.vram_gb()));
    vram->setObjectName(QStringLiteral("secao"));
    vram->setTextFormat(Qt::PlainText);
    tom(vram, QStringLiteral("suave"));
    linha_gpu->addWidget(vram);
    linha_gpu->addStretch(1);
    tag = new QLabel(detail::nome_da_faixa(faixa));
    tag->setObjectName(QStringLiteral("tag"));
    tag->setTextFormat(Qt::PlainText);
    linha_gpu->addWidget(tag);
    cartao->col->addLayout(linha_gpu);
    detalhe = apoio(detail::linha_detalhe(hw));
    cartao->col->addWidget(detalhe);
    col->addWidget(cartao);

    descricao = apoio(detail::descricao_da_faixa(faixa));
    col->addWidget(descricao);

    auto* verde = new Cartao;
    verde->setObjectName(QStringLiteral("cartaoVerde"));
    interruptor = new Interruptor(tx("graficos.otimizar_jogos_automaticamente"), otimizador::ativo());
    verde->col->addWidget(interruptor);
    QString texto = tx("graficos.explicacao");
    if (so_windows()) texto += QStringLiteral(" ") + tx("graficos.explicacao_windows");
    texto += QStringLiteral(" ") + tx("graficos.explicacao_reversivel");
    explicacao = apoio(texto);
    verde->col->addWidget(explicacao);
    col->addWidget(verde);
    // The Windows-only upscaler companion card is not part of this build.
    col->addStretch(1);

    // Connected after the switch was created with its current state, so showing that state does
    // not run `alternar`.
    connect(interruptor, &QAbstractButton::toggled, this, [this](bool ligado) { alternar(ligado); });
}

void TelaGraficos::alternar(bool ligado) {
    otimizador::definir_ativo(ligado);
    if (ligado) return;
    try {
        // The system names are gathered first and then restored one by one. One `try` covers both
        // steps: an exception ends the loop and is logged, rather than escaping into Qt's signal
        // delivery.
        const auto registro = otimizador::detail::ler_registro();
        std::vector<std::string> sistemas;
        for (const auto& [sistema, chaves] : registro.items()) sistemas.push_back(sistema);
        for (const auto& sistema : sistemas) otimizador::restaurar(sistema);
    } catch (const std::exception& e) {
        paths::log("EMUFIX", std::string("OTIMIZADOR registro ilegível: ") + e.what());
    }
}

}  // namespace tavix::ui
