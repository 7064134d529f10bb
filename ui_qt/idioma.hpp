#pragma once
// The launcher's texts in the player's language, as Qt strings: every text a page, dialog,
// toast or hint shows is a row of the i18n table, looked up here by its key.
//
//   tx("config.idioma_alterado")                 // the row in the current language
//   tx("saves.total", {{"tamanho", i18n::tamanho(bytes)}})
//
// The language is the process's one language (i18n::get_language), read at the start of the
// program; what the player owns (game, folder and player names) is never looked up here.
// Any thread; nothing here raises.
#include <QString>

#include "tavix_core/i18n.hpp"

namespace tavix::ui {

QString tx(const char* chave, const i18n::Valores& valores = {});
// A text that carries the count `n` (i18n::contagem): its singular for exactly one, "{n}"
// written as the language writes numbers.
//   txn("componentes.n_jogos", 1)   // "1 game"; 1500 gives "1,500 games"
QString txn(const char* chave, long long n, const i18n::Valores& valores = {});

}  // namespace tavix::ui
