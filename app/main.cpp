#include <cstdio>

int main() {
    std::printf("[veskar2] Veskar II PC: plays the US release of Veskar II (SLUS-29713) "
                "from your own disc image.\n"
                "[veskar2] This build has no player yet; it only checks that the program starts.\n");
    return 0;
}
