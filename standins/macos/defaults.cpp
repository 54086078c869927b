// defaults: "read <domain> [key]" for a domain given as a property-list path without its
// ".plist" (as the application reads a bundle's Contents/Info). Nothing is ever written.
#include <fstream>
#include <iostream>
#include <sstream>

#include "plist.h"
#include "tools.h"

namespace standin {

namespace {

void print_value(const nlohmann::json& v) {
  if (v.is_string()) std::cout << v.get<std::string>() << "\n";
  else if (v.is_boolean()) std::cout << (v.get<bool>() ? 1 : 0) << "\n";
  else std::cout << v.dump(2) << "\n";
}

}  // namespace

int defaults_main(const Context&, Args args) {
  if (args.size() < 2 || args.size() > 3 || args[0] != "read") {
    std::cerr << "Command line interface to a user's defaults.\nThe stand-in knows only: defaults read <domain> [key]\n";
    return 1;
  }
  std::string domain = args[1];
  std::string file = domain.ends_with(".plist") ? domain : domain + ".plist";
  std::ifstream in(file, std::ios::binary);
  if (!domain.starts_with("/") || !in) {
    std::cerr << "\nDomain " << domain << " does not exist\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_plist(text.str());
  if (!parsed || !parsed->is_object()) {
    std::cerr << "\nDomain " << domain << " does not exist\n";
    return 1;
  }
  if (args.size() == 2) {
    print_value(*parsed);
    return 0;
  }
  if (!parsed->contains(args[2])) {
    std::cerr << "\nThe domain/default pair of (" << domain << ", " << args[2] << ") does not exist\n";
    return 1;
  }
  print_value((*parsed)[args[2]]);
  return 0;
}

}  // namespace standin
