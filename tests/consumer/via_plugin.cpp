// A program that reaches the libraries only through the shared library plugin.cpp.
#include <cstdio>

extern "C" int consumerPluginChecks();

int main() {
    if (consumerPluginChecks() != 0) {
        return 1;
    }
    std::printf("consumer: ok\n");
    return 0;
}
