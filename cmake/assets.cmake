# The built-in file trees: the public tree (the service's own style sheet, scripts and images, and
# the pinned web libraries from node_modules) and the page templates. Included by src/CMakeLists.txt
# after cmake/embed.cmake.
set(_own "${PROJECT_SOURCE_DIR}/public")
set(_npm "${PROJECT_SOURCE_DIR}/node_modules")
sablenote_embed(sablenote_public FUNCTION publicFolder FILES
  "public/css/style.css=${_own}/css/style.css"
  "public/js/init.js=${_own}/js/init.js"
  "public/js/script.js=${_own}/js/script.js"
  "public/img/favicon.ico=${_own}/img/favicon.ico"
  "public/img/favicon.png=${_own}/img/favicon.png"
  "public/img/logo.png=${_own}/img/logo.png"
  "public/css/materialize.min.css=${_npm}/materialize-css/dist/css/materialize.min.css"
  "public/css/night-owl.css=${_npm}/highlight.js/styles/night-owl.css"
  "public/fonts/material-icons.css=${_npm}/material-icons/iconfont/filled.css"
  "public/fonts/material-icons.woff2=${_npm}/material-icons/iconfont/material-icons.woff2"
  "public/fonts/material-icons.woff=${_npm}/material-icons/iconfont/material-icons.woff"
  "public/js/jquery.js=${_npm}/jquery/dist/jquery.min.js"
  "public/js/materialize.min.js=${_npm}/materialize-css/dist/js/materialize.min.js"
  "public/js/highlight.js=${_npm}/@highlightjs/cdn-assets/highlight.min.js"
  "public/js/highlight-line.js=${_npm}/highlightjs-line-numbers.js/dist/highlightjs-line-numbers.min.js")

set(_tpl "${PROJECT_SOURCE_DIR}/templates")
sablenote_embed(sablenote_templates FUNCTION templateFolder FILES
  "templates/base.html=${_tpl}/base.html"
  "templates/navbar.html=${_tpl}/navbar.html"
  "templates/footer.html=${_tpl}/footer.html"
  "templates/home.html=${_tpl}/home.html"
  "templates/about.html=${_tpl}/about.html"
  "templates/login.html=${_tpl}/login.html"
  "templates/confirm-redirect.html=${_tpl}/confirm-redirect.html"
  "templates/message.html=${_tpl}/message.html"
  "templates/hidden-url-response.html=${_tpl}/hidden-url-response.html")
