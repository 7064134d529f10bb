#pragma once
// The message of the failure of kind `E` that `f` raises, or "<sem erro>" when it raises
// nothing; any other failure leaves the test.
#include <string>

namespace tavix::teste {

template <typename E, typename F>
std::string mensagem_de_erro(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<sem erro>";
}

}  // namespace tavix::teste
