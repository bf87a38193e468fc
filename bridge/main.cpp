#include "bridge/service.h"

int main()
{
    return bridge_main();
}
