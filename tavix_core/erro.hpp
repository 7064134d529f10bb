#pragma once
// Base of every failure the core raises. The message is a complete Brazilian Portuguese
// sentence, ready to show as it stands; what() returns it as UTF-8. A failure made from the
// text table also carries the same sentence in the language of the process, for the screen
// (`na_lingua`); logs and callers that compare messages keep reading what().
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "tavix_core/i18n.hpp"

namespace tavix {

class Erro : public std::runtime_error {
public:
    explicit Erro(const std::string& mensagem) : std::runtime_error(mensagem) {}
    Erro(const std::string& mensagem, const std::string& na_lingua)
        : std::runtime_error(mensagem), na_lingua_(std::make_shared<const std::string>(na_lingua)) {}
    explicit Erro(const i18n::Frase& frase) : Erro(frase.pt, frase.na_lingua) {}
    // The message in the player's language; what() when the failure has no other form.
    const char* na_lingua() const noexcept { return na_lingua_ ? na_lingua_->c_str() : what(); }

private:
    // Shared, so that copying the failure never throws.
    std::shared_ptr<const std::string> na_lingua_;
};

// What a failure tells the player: the core's own in the player's language; a file-system
// failure of the library as its cause and path in the player's language (in Portuguese as
// the library tells it); any other text (the system's, a server's) as it comes.
std::string para_o_jogador(const std::exception& e);
// Both forms of a failure: what() for the log, para_o_jogador() for the screen.
i18n::Frase frase_do_erro(const std::exception& e);

}  // namespace tavix
