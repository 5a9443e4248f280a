# The models runtime: the npm ollama client is the independent client of its
# loopback model API in tests (pinned, used unchanged).
[[ " ${npm_packages[*]} " == *" ollama@0.6.4 "* ]] || npm_packages+=(ollama@0.6.4)
