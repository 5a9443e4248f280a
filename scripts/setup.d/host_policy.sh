# Host policy tests: html5lib checks the compact form of captured HTML.
packages+=(python3-html5lib)
