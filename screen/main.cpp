#include "streamer.hpp"

int main(int argc, char** argv) { veyra::screen::runStreamer(argc, argv); }
