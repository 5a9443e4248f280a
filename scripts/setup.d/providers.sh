# Provider request formats: the providers' TypeScript SDKs and the compiler
# check the golden request bodies against the SDKs' own request types.
npm_packages+=(
  openai@6.49.0
  @anthropic-ai/sdk@1.10.0
  @google/genai@2.32.0
  ollama@0.6.4
  typescript@7.0.2
)
