// The installed C++ interface, built as C++17.
#include <ferncove.hpp>

#include <iostream>

int main() {
    try {
        ferncove::upload("", {});
    } catch (const ferncove::error &e) {
        // Refused before any transfer, so it runs without a network.
        if (e.code() == FERNCOVE_ERR_NO_KEY) {
            std::cout << "ferncove.hpp: " << e.what() << '\n';
            return 0;
        }
    }
    std::cerr << "unexpected result\n";
    return 1;
}
