# kit::image: PNG codec and the image fixtures and validators of its tests.
packages+=(
  libpng-dev
  python3-pil  # fixtures and the resize/encode peer of bench/observation_image
  imagemagick  # fixtures (JPEG with a large EXIF block, WebP forms) and identify
  pngcheck     # validates the PNGs we write
)
